# Split, join and replace on 1 MB of text, 5 times; the checksum sums the result sizes.
import time


def work():
    text = "the quick brown fox jumps over the lazy dog " * 23832 + "end"
    total = 0
    i = 0
    while i < 5:
        words = text.split(" ")
        joined = "-".join(words)
        replaced = joined.replace("fox", "cat")
        total = total + len(words) + len(joined) + len(replaced)
        i = i + 1
    return total


# Timed inside so start-up is not counted: checksum, wall ms, CPU ms.
wall_start = time.perf_counter()
cpu_start = time.process_time()
checksum = work()
cpu_ms = (time.process_time() - cpu_start) * 1000.0
wall_ms = (time.perf_counter() - wall_start) * 1000.0
print(checksum, wall_ms, cpu_ms)
