#!/usr/bin/env python3
"""Replays a dm-log-writes log onto the starting image: the crash states of a disk.

    replay.py LOG START WORK CHECK

Every prefix of the logged writes between the marks "start" and "end" (a disk that
writes in order) is applied to a copy of START, and CHECK (a command given the state's
image) judges it: its exit status 0 is a state that held. Prints the states checked and
how many held; exits 1 when one did not. Not yet a test: the subsets between flushes (a
disk with a volatile cache) come next.
"""
import os
import shutil
import struct
import subprocess
import sys

MAGIC = 0x6A736677736872
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8


def entries(log):
    """The log's entries: (flags, sector, data, mark) in order."""
    with open(log, "rb") as f:
        magic, version, count, sector_size = struct.unpack("<QQQI", f.read(28))
        if magic != MAGIC:
            sys.exit("not a log-writes log")
        at = sector_size  # the first entry follows the super block
        for _ in range(count):
            # An entry is a sector: its header, then a mark's text or a discard's nothing;
            # a write's data follows in its own sectors.
            f.seek(at)
            header = f.read(sector_size)
            sector, sectors, flags, data_len = struct.unpack("<QQQQ", header[:32])
            at += sector_size
            mark = header[32:32 + data_len].rstrip(b"\0").decode() if flags & MARK else None
            data = b""
            if sectors and not flags & DISCARD:
                f.seek(at)
                data = f.read(sectors * sector_size)
                at += sectors * sector_size
            yield flags, sector, data, mark


def main():
    log, start, work, check = sys.argv[1:5]
    os.makedirs(work, exist_ok=True)
    state = os.path.join(work, "state.img")
    shutil.copyfile(start, state)
    logged = list(entries(log))
    within, held, checked = False, 0, 0
    with open(state, "r+b") as disk:
        for flags, sector, data, mark in logged:
            if mark == "start":
                within = True
            if data and not flags & DISCARD:
                disk.seek(sector * 512)
                disk.write(data)
            if mark == "end":
                within = False
            if within and data:
                disk.flush()
                probe = os.path.join(work, "probe.img")
                shutil.copyfile(state, probe)
                checked += 1
                held += subprocess.run([check, probe], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL).returncode == 0
    print(f"{checked} crash states checked, {held} held")
    return 0 if held == checked else 1


if __name__ == "__main__":
    sys.exit(main())
