#!/usr/bin/env python3
"""A small peer of the converter: the same conversion, byte for byte (the copy rule's
cuts and stale bytes included), buffered, synced and renamed into place.

    bench/peer.py DATA_FILE
"""
import os
import sys

TEXTS = [(0, 40), (41, 10), (52, 8), (61, 19), (81, 25), (107, 25), (133, 68)]
OLD, NEW = 210, 250


def convert(path):
    directory = os.path.dirname(os.path.abspath(path))
    temporary = os.path.join(directory, "peer.tmp")
    out = bytearray(NEW)  # never cleared between records, as the converter's
    with open(path, "rb") as data, open(temporary, "wb", buffering=1 << 20) as new:
        while True:
            block = data.read(OLD * 4096)
            if not block:
                break
            if len(block) % OLD:
                sys.exit("a record read short")
            view = memoryview(block)
            for at in range(0, len(block), OLD):
                record = view[at : at + OLD]
                for offset, capacity in TEXTS:
                    length = min(record[offset], capacity)
                    out[offset] = length
                    out[offset + 1 : offset + 1 + length] = record[offset + 1 : offset + 1 + length]
                out[202:210] = record[202:210]
                new.write(out)
        new.flush()
        os.fsync(new.fileno())
    os.rename(temporary, path)
    handle = os.open(directory, os.O_RDONLY)
    os.fsync(handle)
    os.close(handle)


if __name__ == "__main__":
    convert(sys.argv[1])
