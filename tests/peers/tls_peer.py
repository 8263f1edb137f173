"""TLS peers for the tests, written with nothing but Python's standard
library. The first argument picks the role; servers listen on 127.0.0.1,
any port, print "PORT n" and run until standard input closes.

  https DIR CERT KEY           HTTPS server of one directory
  echo CERT KEY [CA]           TLS echo server; with CA it requires a client
                               certificate and prints "PEER <CN>" per client
  echo6 CERT KEY               TLS echo server on ::1 that prints "SNI <name>"
                               per client ("SNI None" when it sent none)
  nocipher CERT KEY            TLS 1.2 only, with no cipher a client offers
                               for this certificate
  blast CERT KEY N             TLS server that sends N pattern bytes on each
                               connection, then closes it
  banner                       plain server that answers what comes first
                               with a plain HTTP error
  starttls CERT KEY            plain greeting "220 ready"; after the line
                               "STARTTLS" answers "220 go", then TLS echo
  client PORT CA [CERT KEY]    one TLS connection: reads lines of standard
                               input, sends each, prints "ECHO <line>" when
                               the same bytes came back; "FAIL <why>" on error
  startclient PORT CA          reads the greeting, sends "STARTTLS" and at
                               once its TLS hello, then "hello" over TLS:
                               prints "ECHO hello"
  many PORT CA N               N TLS connections at once, a line echoed on
                               each: "OK n"; closes them on "close"
With PEER_KEYLOG set, servers append their sessions' secrets to that file
in the key log format.
"""
import http.server
import os
import socket
import ssl
import sys
import threading


def say(*words):
    print(" ".join(str(w) for w in words), flush=True)


def listener():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(256)
    return s


def serve(lsock, handle):
    def loop():
        while True:
            try:
                conn, _ = lsock.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(conn,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()
    say("PORT", lsock.getsockname()[1])
    sys.stdin.read()


def echo_loop(conn):
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            conn.sendall(data)
        conn.close()
    except (OSError, ssl.SSLError):
        pass


def server_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    # The test of the library's key log compares it with this one.
    if os.environ.get("PEER_KEYLOG"):
        ctx.keylog_filename = os.environ["PEER_KEYLOG"]
    return ctx


def tls_handler(ctx, report_peer=False):
    def handle(conn):
        try:
            tls = ctx.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError):
            conn.close()
            return
        if report_peer:
            cert = tls.getpeercert()
            cn = [v for rdn in cert.get("subject", ()) for (k, v) in rdn if k == "commonName"]
            say("PEER", cn[0] if cn else "?")
        echo_loop(tls)
    return handle


def read_line(conn):
    line = b""
    while not line.endswith(b"\n"):
        c = conn.recv(1)
        if not c:
            break
        line += c
    return line


def client_context(ca, cert=None, key=None):
    ctx = ssl.create_default_context(cafile=ca)
    if cert:
        ctx.load_cert_chain(cert, key)
    return ctx


def recv_exact(s, n):
    got = b""
    while len(got) < n:
        c = s.recv(n - len(got))
        if not c:
            break
        got += c
    return got


def main():
    role = sys.argv[1]
    args = sys.argv[2:]
    if role == "https":
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **k):
                super().__init__(*a, directory=args[0], **k)

            def log_message(self, *a):
                pass
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
        ctx = server_context(args[1], args[2])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        say("PORT", server.server_address[1])
        sys.stdin.read()
        server.shutdown()
    elif role == "echo":
        ctx = server_context(args[0], args[1])
        if len(args) > 2:
            ctx.load_verify_locations(args[2])
            ctx.verify_mode = ssl.CERT_REQUIRED
        serve(listener(), tls_handler(ctx, len(args) > 2))
    elif role == "echo6":
        ctx = server_context(args[0], args[1])
        ctx.sni_callback = lambda sock, name, c: say("SNI", name)
        s = socket.socket(socket.AF_INET6)
        s.bind(("::1", 0))
        s.listen(16)
        serve(s, tls_handler(ctx))
    elif role == "nocipher":
        ctx = server_context(args[0], args[1])
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        # The certificates of the tests carry EC keys: an RSA suite fits none.
        ctx.set_ciphers("ECDHE-RSA-AES128-GCM-SHA256")
        serve(listener(), tls_handler(ctx))
    elif role == "blast":
        ctx = server_context(args[0], args[1])
        n = int(args[2])

        def blast(conn):
            try:
                tls = ctx.wrap_socket(conn, server_side=True)
                tls.sendall(bytes(i * 7 % 251 for i in range(n)))
                tls.close()
            except (OSError, ssl.SSLError):
                conn.close()
        serve(listener(), blast)
    elif role == "banner":
        def greet(conn):
            conn.recv(4096)
            conn.sendall(b"HTTP/1.0 400 Bad Request\r\n\r\n")
            conn.close()
        serve(listener(), greet)
    elif role == "starttls":
        ctx = server_context(args[0], args[1])

        def upgrade(conn):
            conn.sendall(b"220 ready\r\n")
            if read_line(conn).strip() != b"STARTTLS":
                conn.close()
                return
            conn.sendall(b"220 go\r\n")
            tls_handler(ctx)(conn)
        serve(listener(), upgrade)
    elif role == "client":
        port = int(args[0])
        ctx = client_context(args[1], *(args[2:4] if len(args) > 2 else ()))
        try:
            tls = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
            for line in sys.stdin:
                data = line.rstrip("\n").encode()
                tls.sendall(data)
                back = recv_exact(tls, len(data))
                if back != data:
                    raise OSError("echo ended early")
                say("ECHO", back.decode())
            tls.close()
        except (OSError, ssl.SSLError) as e:
            say("FAIL", type(e).__name__)
    elif role == "startclient":
        port = int(args[0])
        ctx = client_context(args[1])
        s = socket.create_connection(("127.0.0.1", port))
        read_line(s)
        s.sendall(b"STARTTLS\r\n")
        try:
            tls = ctx.wrap_socket(s, server_hostname="localhost")
            tls.sendall(b"hello")
            say("ECHO", recv_exact(tls, 5).decode())
            tls.close()
        except (OSError, ssl.SSLError) as e:
            say("FAIL", type(e).__name__)
    elif role == "many":
        port, n = int(args[0]), int(args[2])
        ctx = client_context(args[1])
        conns = []
        ok = 0
        try:
            for i in range(n):
                conns.append(ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)),
                                             server_hostname="localhost"))
            for i, c in enumerate(conns):
                msg = ("conn %d" % i).encode()
                c.sendall(msg)
                if recv_exact(c, len(msg)) == msg:
                    ok += 1
        except (OSError, ssl.SSLError) as e:
            say("FAIL", type(e).__name__, len(conns))
        say("OK", ok)
        sys.stdin.readline()
        for c in conns:
            c.close()
        say("CLOSED")
    else:
        sys.exit("unknown role " + role)


if __name__ == "__main__":
    main()
