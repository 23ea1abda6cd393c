# Concatenate 100,000 pairs of short strings in one expression (`s + "a" + "b"`); the
# checksum is the final length.
import time


def work():
    s = ""
    i = 0
    while i < 100000:
        s = s + "a" + "b"
        i = i + 1
    return len(s)


# Timed inside so start-up is not counted: checksum, wall ms, CPU ms.
wall_start = time.perf_counter()
cpu_start = time.process_time()
checksum = work()
cpu_ms = (time.process_time() - cpu_start) * 1000.0
wall_ms = (time.perf_counter() - wall_start) * 1000.0
print(checksum, wall_ms, cpu_ms)
