# Peak memory: a list of 1,000,000 numbers and a dict of 100,000 string keys, both alive.
def work():
    l = []
    i = 0
    while i < 1000000:
        l.append(i)
        i = i + 1
    d = {}
    i = 0
    while i < 100000:
        d["k" + str(i)] = i
        i = i + 1
    return len(l) + len(d)


print(work())
