"""A plain client for the echo server, from Python's standard library:
sends a few lines and a larger block, and checks that every byte comes
back."""
import os
import socket
import sys
import time

port = int(sys.argv[1])
with socket.create_connection(("127.0.0.1", port)) as s:
    for line in (b"hello, zeip\n", b"a database program answers\n"):
        t = time.perf_counter()
        s.sendall(line)
        back = b""
        while len(back) < len(line):
            back += s.recv(4096)
        ms = (time.perf_counter() - t) * 1000
        print(f"client sent {line!r}, got {back!r} back in {ms:.2f} ms")
    block = os.urandom(100000)
    s.sendall(block)
    back = b""
    while len(back) < len(block):
        back += s.recv(65536)
    print(f"client sent 100000 random bytes, got {len(back)} back, identical: {back == block}")
