# Plain C hosts: installed into a temporary prefix, built with pkg-config, a TCP client by name and a TLS echo server
set -euo pipefail
# Made beneath ZEIP_ROOT, where the library finds the TLS files at $lib.
out=$(mktemp -d "$ZEIP_ROOT/c-XXXXXX")
lib=/${out#"$ZEIP_ROOT"/}
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$out"' EXIT

echo "-- cmake --install build --prefix $out/prefix"
cmake --install build --prefix "$out/prefix" >/dev/null
export PKG_CONFIG_PATH=$out/prefix/lib/pkgconfig
echo "-- cc examples/tcp_client.c examples/tls_echo_server.c \$(pkg-config --cflags --libs zeip)"
for p in tcp_client tls_echo_server; do
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -pedantic -o "$out/$p" "examples/$p.c" $(pkg-config --cflags --libs zeip)
done
export LD_LIBRARY_PATH=$(pkg-config --variable=libdir zeip)

echo
echo "-- tcp_client localhost: connects by name (120) to the echo server example"
build/bin/echo_server 0 1 build/lib/libzeip.so >"$out/server.log" &
for _ in $(seq 100); do grep -q "listening on port" "$out/server.log" && break; sleep 0.05; done
port=$(sed -n 's/^listening on port \([0-9]*\).*/\1/p' "$out/server.log")
"$out/tcp_client" localhost "$port" "hello from a plain C host"
wait

echo
echo "-- tls_echo_server with a throwaway certificate, answered by openssl s_client"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$out/key.pem" -out "$out/cert.pem" \
  -days 1 -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
"$out/tls_echo_server" "$lib/cert.pem" "$lib/key.pem" 1 >"$out/tls.log" &
server=$!
for _ in $(seq 100); do grep -q "listening on port" "$out/tls.log" && break; sleep 0.05; done
tport=$(sed -n 's/^listening on port \([0-9]*\).*/\1/p' "$out/tls.log")
# s_client ends at the end of its input, which closes the connection.
{ echo "hello over TLS from s_client"; sleep 1; } |
  openssl s_client -connect "127.0.0.1:$tport" -servername localhost -CAfile "$out/cert.pem" \
    -verify_return_error 2>&1 | grep -E "^(Verify return code|hello over TLS)" | sed 's/^/s_client: /' || true
wait "$server"
sed 's/^/server: /' "$out/tls.log"
