# Regular expressions over a 200,000-word text: find every number, rewrite every word
# pair, split on punctuation, 20 times; the checksum sums the result sizes.
import re
import time


def work():
    text = "alpha 12, beta 345; gamma-6 delta 7890. " * 25000
    total = 0
    i = 0
    while i < 20:
        total = total + len(re.findall("[0-9]+", text))
        total = total + len(re.sub("([a-z]+) ([0-9]+)", r"\2=\1", text))
        pieces = re.split("[,;.] ", text)
        # Lirn's split drops a trailing empty piece.
        if pieces and pieces[-1] == "":
            pieces.pop()
        total = total + len(pieces)
        i = i + 1
    return total


# Timed inside so start-up is not counted: checksum, wall ms, CPU ms.
wall_start = time.perf_counter()
cpu_start = time.process_time()
checksum = work()
cpu_ms = (time.process_time() - cpu_start) * 1000.0
wall_ms = (time.perf_counter() - wall_start) * 1000.0
print(checksum, wall_ms, cpu_ms)
