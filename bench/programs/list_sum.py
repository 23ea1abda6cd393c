# Build a list of 100,000 numbers with append, then sum it by index.
import time


def work():
    l = []
    i = 0
    while i < 100000:
        l.append(i)
        i = i + 1
    total = 0
    i = 0
    n = len(l)
    while i < n:
        total = total + l[i]
        i = i + 1
    return total


# Timed inside so start-up is not counted: checksum, wall ms, CPU ms.
wall_start = time.perf_counter()
cpu_start = time.process_time()
checksum = work()
cpu_ms = (time.process_time() - cpu_start) * 1000.0
wall_ms = (time.perf_counter() - wall_start) * 1000.0
print(checksum, wall_ms, cpu_ms)
