"""A network peer of either address family for the tests, written with
nothing but Python's standard library. One command per line on standard
input, one answer line on standard output:

  connect HOST PORT      TCP connection to HOST:PORT    -> OK LOCALPORT
  send N SEED            send N pattern bytes           -> SENT n
  recv N                 receive exactly N bytes        -> GOT n sha256
  close                  close the connection           -> OK
  udp HOST PORT          bind a UDP socket to HOST:PORT -> PORT n
  udpsend HOST PORT N SEED
                         one datagram of N pattern bytes -> OK
  udprecv                one datagram                   -> DGRAM ip port hex
  quit

HOST is an address text: an IPv4 one opens an IPv4 socket, any other an
IPv6 one.
"""
import hashlib
import socket
import sys


def pattern(n, seed):
    x = (seed * 2654435761 + 1) & 0xFFFFFFFF
    out = bytearray(n)
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


def family(host):
    try:
        socket.inet_pton(socket.AF_INET, host)
        return socket.AF_INET
    except OSError:
        return socket.AF_INET6


def say(*words):
    print(" ".join(str(w) for w in words), flush=True)


def main():
    conn = None
    udp = None
    for line in sys.stdin:
        w = line.split()
        if not w:
            continue
        cmd = w[0]
        if cmd == "connect":
            conn = socket.socket(family(w[1]), socket.SOCK_STREAM)
            conn.settimeout(30)
            conn.connect((w[1], int(w[2])))
            say("OK", conn.getsockname()[1])
        elif cmd == "send":
            conn.sendall(pattern(int(w[1]), int(w[2])))
            say("SENT", w[1])
        elif cmd == "recv":
            n = int(w[1])
            got = bytearray()
            while len(got) < n:
                chunk = conn.recv(n - len(got))
                if not chunk:
                    break
                got += chunk
            say("GOT", len(got), hashlib.sha256(bytes(got)).hexdigest())
        elif cmd == "close":
            conn.close()
            say("OK")
        elif cmd == "udp":
            udp = socket.socket(family(w[1]), socket.SOCK_DGRAM)
            udp.settimeout(30)
            udp.bind((w[1], int(w[2])))
            say("PORT", udp.getsockname()[1])
        elif cmd == "udpsend":
            udp.sendto(pattern(int(w[3]), int(w[4])), (w[1], int(w[2])))
            say("OK")
        elif cmd == "udprecv":
            try:
                data, addr = udp.recvfrom(65536)
                say("DGRAM", addr[0], addr[1], data.hex() or "-")
            except socket.timeout:
                say("TIMEOUT")
        elif cmd == "quit":
            break
        else:
            say("ERROR", cmd)


if __name__ == "__main__":
    main()
