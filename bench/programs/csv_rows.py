# Parse 100,000 CSV rows (one quoted field in four) into records, twice; the checksum
# sums the record counts.
import csv
import io
import time


def work():
    rows = '1,alpha,2.5\n2,beta,3.75\n3,gamma,4\n4,"delta, quoted",5\n'
    text = "id,name,score\n" + rows * 25000
    total = 0
    i = 0
    while i < 2:
        records = list(csv.DictReader(io.StringIO(text)))
        total = total + len(records)
        i = i + 1
    return total


# Timed inside so start-up is not counted: checksum, wall ms, CPU ms.
wall_start = time.perf_counter()
cpu_start = time.process_time()
checksum = work()
cpu_ms = (time.process_time() - cpu_start) * 1000.0
wall_ms = (time.perf_counter() - wall_start) * 1000.0
print(checksum, wall_ms, cpu_ms)
