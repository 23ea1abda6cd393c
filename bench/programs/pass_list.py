# Pass a 10,000-element list to a function 2,000 times.
import time


def edge(l):
    return l[0] + l[len(l) - 1]


def work():
    l = []
    i = 0
    while i < 10000:
        l.append(i)
        i = i + 1
    total = 0
    j = 0
    while j < 2000:
        total = total + edge(l)
        j = j + 1
    return total


# Timed inside so start-up is not counted: checksum, wall ms, CPU ms.
wall_start = time.perf_counter()
cpu_start = time.process_time()
checksum = work()
cpu_ms = (time.process_time() - cpu_start) * 1000.0
wall_ms = (time.perf_counter() - wall_start) * 1000.0
print(checksum, wall_ms, cpu_ms)
