"""A network peer for the tests, written with nothing but Python's standard
library. It reads one command per line on standard input and answers on
standard output:

  listen [BACKLOG]       listen on 127.0.0.1, any port      -> PORT n
  accept                 take one connection                  -> OK
  connect PORT           connect to 127.0.0.1:PORT            -> OK
  rcvbuf N               set the receive buffer (before connect/accept)
  send N SEED            send N pattern bytes                 -> SENT n
  recv N                 receive exactly N bytes (or to EOF)  -> GOT n sha256
  recvall                receive until end of stream          -> GOT n sha256
  shutdown               end sending                          -> OK
  close                  close                                -> OK
  reset                  close with a reset (linger 0)        -> OK
  udp PORT               bind a UDP socket to 127.0.0.1:PORT  -> PORT n
  udpsend PORT N SEED    one datagram of N pattern bytes      -> OK
  udprecv                one datagram                         -> DGRAM ip port hex
  echo PORT TOTAL SEED   connect, send TOTAL bytes, read the echo
                                                              -> ECHO n sha256
  many PORT N            open N more connections              -> CONNECTED n
  pingall B              send byte B on each, read one back   -> PONG n (echoes equal to B)
  extra PORT             one more connection, wait for a byte -> EXTRA EOF | RESET | DATA | TIMEOUT
  closeall               close those connections              -> OK
  quit
"""
import hashlib
import socket
import sys
import threading


def pattern(n, seed):
    x = (seed * 2654435761 + 1) & 0xFFFFFFFF
    out = bytearray(n)
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


def say(*words):
    print(" ".join(str(w) for w in words), flush=True)


def recv_exact(s, n):
    got = bytearray()
    while n is None or len(got) < n:
        chunk = s.recv(65536 if n is None else min(65536, n - len(got)))
        if not chunk:
            break
        got += chunk
    return bytes(got)


def main():
    lsock = None
    conn = None
    udp = None
    rcvbuf = None
    many = []
    for line in sys.stdin:
        w = line.split()
        if not w:
            continue
        cmd = w[0]
        if cmd == "listen":
            lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if rcvbuf:
                lsock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            lsock.bind(("127.0.0.1", 0))
            lsock.listen(int(w[1]) if len(w) > 1 else 50)
            say("PORT", lsock.getsockname()[1])
        elif cmd == "accept":
            conn, _ = lsock.accept()
            say("OK")
        elif cmd == "connect":
            conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if rcvbuf:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            conn.connect(("127.0.0.1", int(w[1])))
            say("OK")
        elif cmd == "rcvbuf":
            rcvbuf = int(w[1])
        elif cmd == "send":
            data = pattern(int(w[1]), int(w[2]))
            conn.sendall(data)
            say("SENT", len(data))
        elif cmd in ("recv", "recvall"):
            data = recv_exact(conn, int(w[1]) if cmd == "recv" else None)
            say("GOT", len(data), hashlib.sha256(data).hexdigest())
        elif cmd == "shutdown":
            conn.shutdown(socket.SHUT_WR)
            say("OK")
        elif cmd == "close":
            conn.close()
            say("OK")
        elif cmd == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            conn.close()
            say("OK")
        elif cmd == "udp":
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            udp.bind(("127.0.0.1", int(w[1])))
            say("PORT", udp.getsockname()[1])
        elif cmd == "udpsend":
            udp.sendto(pattern(int(w[2]), int(w[3])), ("127.0.0.1", int(w[1])))
            say("OK")
        elif cmd == "udprecv":
            data, (ip, port) = udp.recvfrom(65536)
            say("DGRAM", ip, port, data.hex() or "-")
        elif cmd == "echo":
            total = int(w[2])
            data = pattern(total, int(w[3]))
            s = socket.create_connection(("127.0.0.1", int(w[1])))
            sender = threading.Thread(target=s.sendall, args=(data,))
            sender.start()
            back = recv_exact(s, total)
            sender.join()
            s.close()
            say("ECHO", len(back), hashlib.sha256(back).hexdigest())
        elif cmd == "many":
            for _ in range(int(w[2])):
                many.append(socket.create_connection(("127.0.0.1", int(w[1]))))
            say("CONNECTED", len(many))
        elif cmd == "pingall":
            b = bytes([int(w[1])])
            for s in many:
                s.sendall(b)
            ok = 0
            for s in many:
                s.settimeout(30)
                if s.recv(1) == b:
                    ok += 1
            say("PONG", ok)
        elif cmd == "extra":
            s = socket.create_connection(("127.0.0.1", int(w[1])))
            s.settimeout(30)
            try:
                say("EXTRA", "DATA" if s.recv(1) else "EOF")
            except ConnectionResetError:
                say("EXTRA", "RESET")
            except socket.timeout:
                say("EXTRA", "TIMEOUT")
            s.close()
        elif cmd == "closeall":
            for s in many:
                s.close()
            many = []
            say("OK")
        elif cmd == "quit":
            break
        else:
            say("ERROR", cmd)


if __name__ == "__main__":
    main()
