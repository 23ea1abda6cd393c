# Insert 100,000 string keys into a dict, then read every one back.
import time


def work():
    d = {}
    i = 0
    while i < 100000:
        d[f"k{i}"] = i
        i = i + 1
    total = 0
    i = 0
    while i < 100000:
        total = total + d[f"k{i}"]
        i = i + 1
    return total


# Timed inside so start-up is not counted: checksum, wall ms, CPU ms.
wall_start = time.perf_counter()
cpu_start = time.process_time()
checksum = work()
cpu_ms = (time.process_time() - cpu_start) * 1000.0
wall_ms = (time.perf_counter() - wall_start) * 1000.0
print(checksum, wall_ms, cpu_ms)
