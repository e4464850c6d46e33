#!/usr/bin/env python3
"""Writes an old-layout statistics file of N varied records to the given path."""
import random
import struct
import sys

path, count = sys.argv[1], int(sys.argv[2])
capacities = [40, 10, 8, 19, 25, 25, 68]
rng = random.Random(866)
# A few thousand distinct records, repeated: varied content without Python's per-record cost.
pool = []
for _ in range(4096):
    record = bytearray()
    for capacity in capacities:
        length = rng.randint(0, capacity)
        record += bytes([length]) + bytes(rng.randrange(0x20, 0xF0) for _ in range(capacity))
    record += struct.pack("<ii", rng.randrange(1 << 31), rng.randrange(1 << 31))
    pool.append(bytes(record))
block = b"".join(pool)
with open(path, "wb") as out:
    whole, rest = divmod(count, len(pool))
    for _ in range(whole):
        out.write(block)
    out.write(block[: rest * 210])
