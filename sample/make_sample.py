#!/usr/bin/env python3
"""Writes the demo's sample: a zorv.cfg and an old-layout statistics file of five areas."""
import pathlib
import struct

here = pathlib.Path(__file__).resolve().parent

config = "\r\n".join([
    "; Zorv analyzer configuration (sample)",
    "; The converter reads only STATDIR and ESTATNAME; the BOX block belongs to the analyzer.",
    "BOX",
    "  STATDIR c:\\not\\this\\one\\",
    "ENDOFBOX",
    "STATDIR stat\\",
    "",
])
(here / "zorv.cfg").write_bytes(config.encode("cp866"))

# Old layout: seven texts (length byte + capacity) and two little-endian 32-bit numbers.
capacities = [40, 10, 8, 19, 25, 25, 68]


def record(texts, number1, number2):
    out = bytearray()
    for capacity, text in zip(capacities, texts):
        raw = text.encode("cp866")
        out += bytes([len(raw)]) + raw.ljust(capacity, b"\0")
    out += struct.pack("<ii", number1, number2)
    assert len(out) == 210
    return bytes(out)


areas = [
    ("RU.FIDONET.TODAY", "2:5020/1", "daily", "Moderator", "2026-12-01", "2026-12-21", "Новости сети", 1520, 48),
    ("SU.GENERAL", "2:5030/2", "weekly", "Sysop", "2026-11-15", "2026-12-20", "Общая эха", 300, 12),
    ("RU.ANEKDOT", "2:5020/3", "daily", "Robot", "2026-10-01", "2026-12-22", "Анекдоты", 9000, 310),
    ("XY", "2:5000/4", "", "", "", "", "", 7, 0),
    ("SU.MAIL.STAT", "2:5030/5", "monthly", "Статистика", "2026-01-01", "2026-12-01", "Статистика почты", 42, 3),
]
(here / "stat").mkdir(exist_ok=True)
(here / "stat" / "statecho.dat").write_bytes(b"".join(record(a[:7], a[7], a[8]) for a in areas))
