"""An echo server for the tests, written with nothing but Python's standard
library, listening on one port number at several addresses.

  echo_server.py ADDR [ADDR ...]

The first address gets a free port, the others the same port. An address
written "silent:ADDR" is a listener that never answers: its queue is full,
so a connect to it neither succeeds nor fails. Every other address echoes
what each connection sends. Prints "PORT n" once all listen, then runs until
its standard input closes.
"""
import socket
import sys
import threading


def echo(conn):
    with conn:
        while True:
            data = conn.recv(65536)
            if not data:
                return
            conn.sendall(data)


def serve(lsock):
    while True:
        try:
            conn, _ = lsock.accept()
        except OSError:
            return
        threading.Thread(target=echo, args=(conn,), daemon=True).start()


def listener(addr, port, backlog):
    family = socket.AF_INET6 if ":" in addr else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind((addr, port))
    s.listen(backlog)
    return s


def main():
    port = 0
    keep = []
    for arg in sys.argv[1:]:
        silent = arg.startswith("silent:")
        addr = arg[len("silent:"):] if silent else arg
        s = listener(addr, port, 0 if silent else 50)
        port = s.getsockname()[1]
        keep.append(s)
        if silent:
            # One connection that is never accepted fills the queue.
            filler = socket.socket(s.family, socket.SOCK_STREAM)
            filler.connect((addr, port))
            keep.append(filler)
        else:
            threading.Thread(target=serve, args=(s,), daemon=True).start()
    print("PORT", port, flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
