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


def text(t):
    """A length word and the text after it."""
    t = t.encode() if isinstance(t, str) else t
    return w16(len(t)) + t


def open_name(name, remote, local=0, owner=0, secs=0, tls=0, family=0):
    """The record of 120."""
    return w16(remote, local, owner, secs, tls) + bytes([family, 0]) + text(name)


def resolve(name, family=0, ms=0):
    """The record of 124."""
    return w16(ms) + bytes([family, 0]) + text(name)


def listen_at(addr, port, owner=0):
    """The record of 121."""
    return w16(port, owner) + text(addr)


def udp_at(addr, port, owner=0):
    """The record of 122."""
    return w16(port, 1024, 1024, owner) + text(addr)


def dgram6(family, port, payload, addr=None):
    """One record of a 122 port: the 24-byte header, then the payload."""
    if addr is None:
        addr = bytes([127, 0, 0, 1]) + bytes(12) if family == 4 else bytes(15) + b"\x01"
    return w16(24 + len(payload)) + bytes([family, 0]) + w16(port) + addr + w16(0) + payload


def context(number=0, flags=0, ca="", cadir="", cert="", key=""):
    """The record of 130; the harness maps each path to its TLS file of the
    same name."""
    paths = [x.encode() for x in (ca, cadir, cert, key)]
    return w16(number, flags, *(len(x) for x in paths)) + b"".join(paths)


def tls_start(port, ctx, name="", flags=0):
    """The record of 132."""
    return w16(port, ctx, flags) + text(name)


def write(port, data):
    """The record of 14."""
    return w16(port, len(data)) + data


WAIT = block(66, w16(0xFFFF))
SERVER, NO_VERIFY, CLIENT_CERT = 1, 2, 4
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
    # The event wait with nothing to report ends early, whichever way it
    # comes: the harness moves the library's clock on.
    "event-wait": [
        WAIT,
        block(66, w16(3), ep=MENTOR),
        block(66, w16(0xFFFF), ep=HEX_ALL, length=16),
        block(66, w16(0xFFFF), ep=HEX_HEADER, aux=4, length=16),
        block(67, w16(0xFFFF, 0) + w32(5) + w16(9)),
        WAIT,
    ],
    # 124: the local host's name for either family, literal addresses, a
    # name that does not exist.
    "names-resolve": [
        block(124, resolve("localhost")),
        block(124, resolve("localhost", 4)),
        block(124, resolve("localhost", 6, ms=50)),
        block(124, resolve("127.0.0.1")),
        block(124, resolve("[::1]", 6)),
        block(124, resolve("::1", 4)),
        block(124, resolve("nowhere.invalid")),
        block(124, resolve("localhost"), length=4 + 6 + 9 + 12),
        block(124, resolve("localhost"), ep=MENTOR),
        block(124, resolve("localhost", 4), ep=HEX_ALL, length=4 + 6 + 9 + 16),
    ],
    # 120 to listeners of either family, by name and by literal address.
    "names-connect": [
        block(121, listen_at("::1", 3)),
        block(58, w32(LOOP) + w16(4, 0, 0)),
        block(65, w16(1, 1)),
        block(65, w16(2, 1)),
        block(120, open_name("localhost", 3, owner=7)),
        WAIT,
        block(120, open_name("127.0.0.1", 4)),
        WAIT,
        block(59, w16(1)),
        block(59, w16(2)),
        block(120, open_name("[::1]", 3, family=6, secs=5)),
        block(120, open_name("::1", 3, family=4)),
        block(120, open_name("nowhere.invalid", 3)),
        block(65, w16(3, 4)),
        WAIT,
        block(7, w16(3)),
        block(123, w16(3)),
        block(123, w16(4)),
        block(123, w16(1)),
        # 125: the table of ports, in pages of every size a block gives.
        block(125, w16(0)),
        block(125, w16(2), length=4 + 8 + 148),
        block(125, w16(0), length=4 + 8),
        block(125, w16(0), ep=MENTOR),
        block(125, w16(4095), ep=HEX_ALL, length=4 + 8 + 148),
        block(7, w16(8)),
        block(4, w16(3)),
        block(4, w16(1)),
    ],
    # 120 and 124 refusing what they cannot take.
    "names-bad-input": [
        block(120, open_name("", 3)),
        block(120, open_name("x" * 254, 3)),
        block(120, open_name("local\nhost", 3)),
        block(120, open_name("local\0host", 3)),
        block(120, open_name("localhost", 0)),
        block(120, open_name("localhost", 3, family=5)),
        block(120, open_name("localhost", 3, tls=9)),
        block(120, open_name("localhost", 3, tls=65)),
        block(120, w16(3, 0, 0, 0, 0, 0, 500) + b"localhost", length=4 + 14 + 9),
        block(120, w16(3), length=4 + 10),
        block(124, resolve("")),
        block(124, resolve("y" * 300)),
        block(124, resolve("a\tb")),
        block(124, resolve("localhost", 9)),
        block(124, w16(0, 0, 200) + b"localhost", length=4 + 6 + 9),
        block(124, w16(0), length=4 + 4),
    ],
    # 121 and 122 on ::1, [::1] and :: and IPv4 texts, talking to each other.
    "ipv6-tcp": [
        block(121, listen_at("::1", 5, owner=2)),
        block(121, listen_at("[::1]", 6)),
        block(65, w16(1, 1)),
        block(120, open_name("::1", 5)),
        WAIT,
        block(59, w16(1)),
        block(65, w16(3, 4)),
        WAIT,
        block(14, write(3, b"hello")),
        block(65, w16(4, 1)),
        WAIT,
        block(11, w16(4)),
        block(55, w16(4, 100, 0)),
        block(123, w16(3), length=4 + 104),
        block(123, w16(4)),
        block(123, w16(2), ep=MENTOR),
        block(7, w16(4)),
        block(56, w16(3)),
        block(65, w16(4, 1)),
        WAIT,
        block(4, w16(4)),
        block(121, listen_at("", 7)),
        block(121, listen_at("127.0.0.1", 8)),
        block(121, listen_at("::1%1", 9)),
        block(123, w16(5)),
        block(4, w16(2)),
    ],
    "ipv6-udp": [
        block(122, udp_at("::1", 7)),
        block(122, udp_at("[::1]", 8)),
        block(65, w16(2, 1)),
        block(14, write(1, dgram6(6, 8, b"ping"))),
        WAIT,
        block(11, w16(2)),
        block(12, w16(2, 1000)),
        block(123, w16(1)),
        block(122, udp_at("127.0.0.1", 9)),
        block(122, udp_at("", 10)),
        block(65, w16(4, 1)),
        block(14, write(1, dgram6(6, 10, b"to any"))),
        WAIT,
        block(12, w16(4, 1000)),
        block(65, w16(3, 1)),
        block(14, write(3, dgram6(4, 9, b"four"))),
        WAIT,
        block(12, w16(3, 1000)),
        block(14, write(1, dgram6(4, 9, b"mapped"))),
        block(14, write(3, dgram6(6, 8, b"wrong family"))),
        block(14, write(2, dgram6(7, 7, b"no family"))),
        block(14, write(1, w16(3) + b"\x06\0")),
        block(7, w16(3)),
        block(4, w16(1)),
    ],
    "ipv6-bad-input": [
        block(121, listen_at("nonsense", 5)),
        block(121, listen_at("[::1]:5000", 5)),
        block(121, listen_at("[::1", 5)),
        block(121, listen_at(" ::1", 5)),
        block(121, listen_at("::1%", 5)),
        block(121, listen_at("fe80::1%nosuchif", 5)),
        block(121, listen_at("1.2.3.4.5", 5)),
        block(121, w16(5, 0, 900) + b"::1", length=4 + 6 + 3),
        block(121, w16(5), length=4 + 4),
        block(122, udp_at("localhost", 6)),
        block(122, w16(6, 1024, 1024, 0, 40) + b"::1", length=4 + 10 + 3),
        block(122, w16(6, 0, 0, 0), length=4 + 8),
        block(123, w16(5000)),
        block(123, w16(0)),
        block(123, w16(1), length=4 + 103),
    ],
    # A TLS client: by name with a context (120), and on a connected port
    # (132) after 64; the server side is the library's own.
    "tls-client": [
        block(130, context(flags=SERVER, cert="cert.pem", key="key.pem")),
        block(121, listen_at("::1", 10)),
        block(132, tls_start(1, 1)),
        block(65, w16(1, 1)),
        block(130, context(ca="ca.pem")),
        block(120, open_name("localhost", 10, tls=2)),
        WAIT,
        block(59, w16(1)),
        block(65, w16(2, 4)),
        WAIT,
        block(14, write(2, b"over tls")),
        block(65, w16(3, 1)),
        WAIT,
        block(55, w16(3, 100, 0)),
        block(133, w16(2)),
        block(133, w16(3), ep=MENTOR),
        block(133, w16(1)),
        block(58, w32(LOOP) + w16(11, 0, 0)),
        block(132, tls_start(4, 1)),
        block(65, w16(4, 1)),
        block(64, w32(LOOP) + w16(0) + w32(LOOP) + w16(11, 0, 0)),
        block(65, w16(5, 4)),
        WAIT,
        block(132, tls_start(5, 2, "localhost")),
        WAIT,
        block(59, w16(4)),
        block(65, w16(5, 4)),
        WAIT,
        block(133, w16(5), length=4 + 92),
        block(7, w16(5)),
        block(131, w16(2)),
        block(56, w16(5)),
        block(56, w16(2)),
        block(4, w16(5)),
    ],
    # A TLS server: a certificate and key apart and in one file, a client
    # certificate required, a CA directory; clients of the library's own.
    "tls-server": [
        block(130, context(flags=SERVER, cert="cert+key.pem")),
        block(130, context(flags=SERVER | CLIENT_CERT, ca="ca.pem", cert="cert.pem", key="key.pem")),
        block(121, listen_at("::1", 12)),
        block(132, tls_start(1, 1)),
        block(121, listen_at("127.0.0.1", 13)),
        block(132, tls_start(2, 2)),
        block(65, w16(1, 1)),
        block(65, w16(2, 1)),
        block(130, context(cadir="cadir", cert="cert.pem", key="key.pem")),
        block(120, open_name("::1", 12, tls=3)),
        WAIT,
        block(120, open_name("127.0.0.1", 13, tls=3)),
        WAIT,
        block(59, w16(1)),
        block(59, w16(2)),
        block(133, w16(3)),
        block(133, w16(4)),
        block(130, context(ca="ca.pem")),
        block(120, open_name("localhost", 13, tls=4, family=4)),
        block(65, w16(7, 8 | 4)),
        WAIT,
        block(133, w16(7)),
        block(7, w16(7)),
        block(130, context(1, SERVER, cert="expired.pem", key="key.pem")),
        block(130, context(flags=NO_VERIFY)),
        block(131, w16(1)),
        block(4, w16(1)),
    ],
    # STARTTLS: a plain exchange, then 132 on both ends of the connection.
    "starttls": [
        block(58, w32(LOOP) + w16(14, 0, 0)),
        block(65, w16(1, 1)),
        block(64, w32(LOOP) + w16(0) + w32(LOOP) + w16(14, 0, 0)),
        WAIT,
        block(59, w16(1)),
        block(14, write(2, b"STARTTLS\r\n")),
        block(65, w16(3, 1)),
        WAIT,
        block(55, w16(3, 100, 0)),
        block(14, write(3, b"220 go ahead\r\n")),
        block(65, w16(2, 1)),
        WAIT,
        block(55, w16(2, 100, 0)),
        block(130, context(flags=SERVER, cert="cert+key.pem")),
        block(130, context(ca="ca.pem")),
        block(132, tls_start(3, 1)),
        block(132, tls_start(2, 2, "localhost")),
        block(14, write(2, b"secret")),
        block(65, w16(3, 1)),
        WAIT,
        block(55, w16(3, 100, 0)),
        block(133, w16(2)),
        block(133, w16(3)),
        block(56, w16(2)),
        block(65, w16(3, 1)),
        WAIT,
        block(4, w16(3)),
    ],
    # 130 to 133 refusing what they cannot take, and files that do not load.
    "tls-bad-input": [
        block(130, context(flags=SERVER)),
        block(130, context(flags=SERVER, cert="cert.pem", key="other-key.pem")),
        block(130, context(flags=SERVER, cert="junk.pem", key="key.pem")),
        block(130, context(flags=SERVER, cert="missing.pem")),
        block(130, context(ca="junk.pem")),
        block(130, context(key="key.pem")),
        block(130, context(65, 0)),
        block(130, w16(0, 0, 500, 0, 0, 0) + b"ca.pem", length=4 + 12 + 6),
        block(130, w16(0, 0, 6, 0, 0, 0) + b"ca\0pem"),
        block(130, w16(0, 0, 5000, 0, 0, 0)),
        block(130, w16(0, 0), length=4 + 10),
        block(130, context(ca="/etc/zeip/ca.pem")),
        block(131, w16(40)),
        block(131, w16(0)),
        block(131, w16(65)),
        block(58, w32(LOOP) + w16(15, 0, 0)),
        block(61, w32(LOOP) + w16(0, 1024, 1024, 0)),
        block(132, tls_start(1, 1)),
        block(132, tls_start(2, 1)),
        block(132, tls_start(9, 1)),
        block(132, tls_start(5000, 1)),
        block(132, tls_start(1, 66)),
        block(132, tls_start(1, 1, "a\x01b")),
        block(132, tls_start(1, 1, "n" * 254)),
        block(132, w16(1, 1, 0, 300) + b"x", length=4 + 8 + 1),
        block(133, w16(4095)),
        block(133, w16(5000)),
        block(133, w16(1), length=4 + 91),
    ],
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
