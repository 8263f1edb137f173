"""A host that loads libzeip.so with ctypes (so that the library alone
brings OpenSSL into the process), runs a TLS connection between a listening
port and a client port of its own, then ends:

  tls_host.py LIBZEIP CERT KEY unload    unloads the library, then exits
  tls_host.py LIBZEIP CERT KEY exit      exits with the library loaded

Prints "OK" once both ends have finished their handshake; exits 0 when the
process ended cleanly."""
import ctypes
import os
import struct
import sys
import time

lib = ctypes.CDLL(sys.argv[1], mode=os.RTLD_NOW | os.RTLD_LOCAL)
entry = lib.UVNTEP
entry.argtypes = [ctypes.c_int32, ctypes.c_char_p]


def call(code, record=b""):
    block = ctypes.create_string_buffer(struct.pack(">HH", code, 0) + record.ljust(1954, b"\0"), 1958)
    entry(1958, block)
    return struct.unpack(">H", block.raw[2:4])[0], block.raw[4:]


def wait(cond):
    limit = time.monotonic() + 10
    while not cond():
        if time.monotonic() > limit:
            sys.exit("timed out")
        time.sleep(0.01)


def context(flags, cert=b"", key=b""):
    r, _ = call(130, struct.pack(">HHHHHH", 0, flags, 0, 0, len(cert), len(key)) + cert + key)
    if not 1 <= r <= 64:
        sys.exit("context: %x" % r)
    return r


def tls_state(p):
    return struct.unpack(">H", call(133, struct.pack(">H", p))[1][2:4])[0]


def state(p):
    return struct.unpack(">H", call(7, struct.pack(">H", p))[1][8:10])[0]


cert, key = sys.argv[2].encode(), sys.argv[3].encode()
server = context(1, cert, key)
client = context(2)
lp, _ = call(58, struct.pack(">IHH", 0x7F000001, 0, 0))
port = struct.unpack(">H", call(7, struct.pack(">H", lp))[1][22:24])[0]
if call(132, struct.pack(">HHHH", lp, server, 0, 0))[0] != 0:
    sys.exit("listening port")
c, _ = call(64, struct.pack(">IHIHH", 0, 0, 0x7F000001, port, 0))
wait(lambda: state(c) == 5)
if call(132, struct.pack(">HHHH", c, client, 2, 9) + b"localhost")[0] != 0:
    sys.exit("client port")
accepted = []
wait(lambda: accepted.append(call(59, struct.pack(">H", lp))[0]) or accepted[-1] < 4096)
wait(lambda: tls_state(c) == 2 and tls_state(accepted[-1]) == 2)
print("OK", flush=True)
if sys.argv[4] == "unload":
    import _ctypes
    _ctypes.dlclose(lib._handle)
