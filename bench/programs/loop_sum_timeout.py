# The plain while loop (a timeout costs Python nothing to compare): the sum of 0 .. 2,999,999.
import time


def work():
    total = 0
    i = 0
    while i < 3000000:
        total = total + i
        i = i + 1
    return total


# Timed inside so start-up is not counted: checksum, wall ms, CPU ms.
wall_start = time.perf_counter()
cpu_start = time.process_time()
checksum = work()
cpu_ms = (time.process_time() - cpu_start) * 1000.0
wall_ms = (time.perf_counter() - wall_start) * 1000.0
print(checksum, wall_ms, cpu_ms)
