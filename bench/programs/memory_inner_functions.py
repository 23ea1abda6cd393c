# Peak memory: 200,000 named inner functions and local lambdas made, called once and dropped.
def make(x):
    def add(y):
        return x + y
    return add


def make_local(x):
    twice = lambda y: x + y + y
    return twice


def work():
    total = 0
    i = 0
    while i < 200000:
        add = make(i)
        twice = make_local(i)
        total = total + add(1) + twice(1)
        i = i + 1
    return total


print(work())
