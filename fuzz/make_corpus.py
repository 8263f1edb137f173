#!/usr/bin/env python3
"""Writes the fuzz seeds: for every command family a short sequence of valid
command blocks, in the input format that fuzz/harness.h describes.

    python3 fuzz/make_corpus.py [output directory, default fuzz/corpus]
"""
import os
import struct
import sys

MENTOR, UVN, UDN, QM, HEX_ALL, HEX_HEADER, HEX_DAMAGED = range(7)
FULL = 4 + 1954


def block(code, rec=b"", ep=UVN, length=None, aux=0, variant=0):
    """One block of the input: its 6-byte header and its bytes."""
    body = struct.pack(">HH", code, 0) + rec
    if length is None:
        length = FULL
    return struct.pack(">BBHH", ep | variant << 3, aux, length, len(body)) + body


def w16(*v):
    return struct.pack(">" + "H" * len(v), *v)


def w32(*v):
    return struct.pack(">" + "I" * len(v), *v)


LOOP = 0x7F000001
# Port 1 is the first one handed out after a reset, 2 the second, ...
# The harness moves local ports 1 and 2 into its own range of high ports.
SEEDS = {
    "config-entry-points": [
        block(1, ep=UVN), block(1, ep=MENTOR), block(1, ep=UDN), block(1, ep=QM),
        block(1, length=4 + 86),
    ],
    "version": [block(89, length=4 + 20), block(110, length=4 + 16), block(110, ep=MENTOR)],
    "hex-word": [
        block(110, b"\0" * 16, ep=HEX_ALL, length=20),
        block(110, ep=HEX_HEADER, aux=4, length=20),
        block(1, b"\0" * 86, ep=HEX_HEADER, aux=1, length=90),
    ],
    "reinit": [block(3, b"\x45\0" + w16(7)), block(35), block(7, w16(1))],
    "ports": [
        block(3, b"\x45\0" + w16(9)),
        block(7, w16(1), length=4 + 28),
        block(13, w16(1), length=6),
        block(14, w16(1, 10) + b"0123456789", length=18),
        block(11, w16(1), length=6),
        block(12, w16(1, 4), length=4 + 8),
        block(12, w16(1, 100)),
        block(109, w16(1), length=4 + 10),
        block(4, w16(1), length=6),
    ],
    "tcp-connect-and-talk": [
        block(58, w32(LOOP) + w16(1, 5, 0), length=4 + 10),
        block(65, w16(1, 1), length=8),
        block(64, w32(LOOP) + w16(0) + w32(LOOP) + w16(1, 6, 0), length=4 + 16),
        block(65, w16(2, 4 | 1), length=8),
        block(80, w16(0xFFFF), length=4 + 12),
        block(59, w16(1), length=6),
        block(80, w16(0xFFFF), length=4 + 12),
        block(14, w16(2, 5) + b"hello", length=13),
        block(14, w16(3, 3) + b"abc", ep=MENTOR),
        block(11, w16(3)),
        block(55, w16(3, 5, 0), length=4 + 11),
        block(54, w16(3, 100, 0)),
        block(7, w16(2)),
        block(56, w16(2), length=6),
        block(4, w16(3)),
        block(4, w16(1)),
    ],
    "tcp-listen-release": [
        block(58, w32(LOOP) + w16(2, 0, 0)),
        block(64, w32(LOOP) + w16(0) + w32(LOOP) + w16(2, 0, 0)),
        block(4, w16(1)),
        block(55, w16(2, 10, 0)),
        block(56, w16(2)),
    ],
    "tcp-refused": [
        block(64, w32(LOOP) + w16(0) + w32(LOOP) + w16(9, 0, 0)),
        block(65, w16(1, 15)),
        block(80, w16(0xFFFF)),
        block(59, w16(1)),
    ],
    "udp": [
        block(61, w32(LOOP) + w16(1, 1024, 1024, 4), length=4 + 12),
        block(65, w16(1, 1)),
        block(14, w16(1, 12) + w16(12) + w32(LOOP) + w16(1) + b"ping"),
        block(80, w16(0xFFFF)),
        block(11, w16(1)),
        block(12, w16(1, 1000)),
        block(4, w16(1)),
    ],
    "timers": [
        block(67, w16(3, 0) + w32(77) + w16(5), length=4 + 10),
        block(67, w16(4, 30) + w32(78) + w16(6)),
        block(80, w16(3), length=4 + 12),
        block(68, w16(4) + w32(78) + w16(6), length=4 + 8),
        block(67, w16(0xFFFF, 0) + w32(1) + w16(2)),
        block(69),
        block(3, b"\x45\0" + w16(0)),
        block(82, w16(1) + b"\x01\x01" + b"\x07\x08" + w16(0, 5), length=4 + 10),
        block(80, w16(0xFFFF)),
    ],
    "messages": [
        block(75, w16(5) + b"hello", length=4 + 7),
        block(76, length=4 + 1950),
        block(75, w16(1950) + b"x" * 1950, ep=MENTOR),
        block(76, ep=MENTOR),
    ],
    "server-states": [
        block(77, w16(3, 10) + b"\0\x01" + b"server".ljust(80, b" "), length=4 + 86),
        block(78, w16(3), length=4 + 94),
        block(79, w16(0), length=4 + 94),
        block(79, w16(1)),
        block(83, w16(3), length=6),
        block(78, w16(3)),
    ],
    "replace": [
        block(108, w16(2, 3) + w32(11, 40, 40) + b"abXYZ" + b"abcabcabxab", length=4 + 16 + 5 + 40),
        block(108, w16(1, 1) + w32(4, 10, 10) + b"a" + b"b" + b"aaaa"),
    ],
    "des": [
        block(86, w16(1) + b"12345678".ljust(24, b"\0"), length=4 + 26),
        block(87, w16(16) + bytes(range(16)), length=4 + 2 + 32),
        block(88, w16(16) + bytes(range(16))),
        block(86, w16(3) + b"abcdefghijklmnopqrstuvwx"),
        block(87, w16(8) + b"\xff\x00\xfa12345", ep=MENTOR),
        block(86, w16(2) + b"0123456789abcdef".ljust(24, b"\0")),
        block(87, w16(5) + b"hello"),
        block(86, w16(9)),
    ],
    "files-write-read": [
        block(111, w16(0) + b"\\seed.txt\0", length=4 + 2 + 64),
        block(112, w16(0, 4) + b"ab\xffc", length=4 + 4 + 4),
        block(113, w16(0, 5) + b"l1\xfel2", length=4 + 4 + 5),
        block(114, w16(0, 3) + b"xyz"),
        block(107, w16(0), length=6),
        block(103, w16(0) + b"seed.txt\0"),
        block(104, w16(0)),
        block(105, w16(0), ep=MENTOR),
        block(106, w16(0)),
        block(107, w16(0)),
        block(103, w16(0) + b"C:/seed.txt\0"),
        block(106, w16(0), ep=QM),
    ],
    "listing": [
        block(111, w16(0) + b"b.dat\0"),
        block(111, w16(0) + b".hidden\0"),
        block(100, w16(0) + b"\\*.*\0", length=4 + 2 + 100),
        block(101, w16(0)),
        block(101, w16(0), ep=MENTOR),
        block(102, w16(0), length=6),
        block(100, w16(0) + b"*.dat\0"),
        block(101, w16(0)),
        block(100, w16(0) + b"\\nothere\\*\0"),
    ],
    "unknown": [block(999), block(200, length=4)],
    # Blocks too short for their records, and hex-word texts whose framing
    # lies: each must be refused without a byte outside it touched.
    "short-blocks": [
        block(110, length=4), block(12, w16(1, 100), length=8), block(1, length=2),
        block(0, length=0), block(87, w16(16), length=10), block(112, w16(0, 500), length=12),
    ],
    "hex-word-damaged": [
        block(110, b"\0" * 16, ep=HEX_DAMAGED, variant=0, aux=7, length=20),
        block(110, b"\0" * 16, ep=HEX_DAMAGED, variant=1, aux=40, length=20),
        block(110, b"\0" * 16, ep=HEX_DAMAGED, variant=2, length=20),
        block(110, b"\0" * 16, ep=HEX_DAMAGED, variant=7, aux=1, length=20),
        block(110, ep=HEX_DAMAGED, variant=0, aux=1, length=0),
    ],
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, blocks in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(b"".join(blocks))


if __name__ == "__main__":
    main()
