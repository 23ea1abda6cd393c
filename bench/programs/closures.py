# Create 1,000,000 closures and call each once.
import time


def make(x):
    return lambda y: x + y


def work():
    total = 0
    i = 0
    while i < 1000000:
        add = make(i)
        total = total + add(1)
        i = i + 1
    return total


# Timed inside so start-up is not counted: checksum, wall ms, CPU ms.
wall_start = time.perf_counter()
cpu_start = time.process_time()
checksum = work()
cpu_ms = (time.process_time() - cpu_start) * 1000.0
wall_ms = (time.perf_counter() - wall_start) * 1000.0
print(checksum, wall_ms, cpu_ms)
