# Peak memory: 200,000 closures made, called once and dropped; none stays reachable.
def make(x):
    return lambda y: x + y


def work():
    total = 0
    i = 0
    while i < 200000:
        add = make(i)
        total = total + add(1)
        i = i + 1
    return total


print(work())
