# Parse a 5 MB JSON document and write it back out, twice; the checksum sums the
# record count and the length of the text written.
import json
import time


def work():
    record = '{"id":41,"name":"widget","tags":["red","small"],"score":12.5,"ok":true},'
    text = "[" + record * 68000 + '{"id":0}]'
    total = 0
    i = 0
    while i < 2:
        data = json.loads(text)
        out = json.dumps(data, separators=(",", ":"))
        total = total + len(data) + len(out)
        i = i + 1
    return total


# Timed inside so start-up is not counted: checksum, wall ms, CPU ms.
wall_start = time.perf_counter()
cpu_start = time.process_time()
checksum = work()
cpu_ms = (time.process_time() - cpu_start) * 1000.0
wall_ms = (time.perf_counter() - wall_start) * 1000.0
print(checksum, wall_ms, cpu_ms)
