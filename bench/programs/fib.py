# Recursive calls: fib(27), about 630,000 calls.
import time


def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)


def work():
    return fib(27)


# Timed inside so start-up is not counted: checksum, wall ms, CPU ms.
wall_start = time.perf_counter()
cpu_start = time.process_time()
checksum = work()
cpu_ms = (time.process_time() - cpu_start) * 1000.0
wall_ms = (time.perf_counter() - wall_start) * 1000.0
print(checksum, wall_ms, cpu_ms)
