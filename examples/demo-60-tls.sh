# TLS made of command blocks: an HTTPS fetch from a Python ssl server, and a
# TLS echo server answered by openssl s_client
set -euo pipefail
# The library finds a TLS file that starts at the root beneath ZEIP_ROOT, like
# every path it opens: the files are made there, and the library is given
# their paths as it sees them ($lib), other programs the real ones ($out).
out=$(mktemp -d "$ZEIP_ROOT/tls-XXXXXX")
lib=/${out#"$ZEIP_ROOT"/}
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$out"' EXIT

echo "-- a test CA and a certificate for localhost, made with the openssl command"
(
  cd "$out"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
    -days 2 -subj "/CN=zeip demo CA" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
    -subj "/CN=localhost" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.pem 2>/dev/null
)
echo "made $out/ca.pem and $out/server.pem"

echo
echo "-- HTTPS client (commands 130, 64, 132, 14, 55, 133) fetching from a Python ssl server"
mkdir -p "$out/www"
head -c 200000 /dev/urandom >"$out/www/blob.bin"
python3 -u tests/peers/tls_peer.py https "$out/www" "$out/server.pem" "$out/server.key" \
  >"$out/https.log" 2>&1 < <(sleep 30) &
for _ in $(seq 100); do grep -q "PORT" "$out/https.log" && break; sleep 0.05; done
hport=$(sed -n 's/^PORT \([0-9]*\).*/\1/p' "$out/https.log")
build/bin/https_get get "$hport" /blob.bin "$lib/ca.pem" "$out/blob.out" build/lib/libzeip.so
cmp -s "$out/www/blob.bin" "$out/blob.out" && echo "the 200000-byte blob arrived byte for byte over TLS"

echo
echo "-- TLS echo server (commands 130, 58, 132, 59, 55, 14, 56) answered by openssl s_client"
build/bin/https_get echo "$lib/server.pem" "$lib/server.key" 1 build/lib/libzeip.so >"$out/echo.log" &
server=$!
for _ in $(seq 100); do grep -q "listening on port" "$out/echo.log" && break; sleep 0.05; done
eport=$(sed -n 's/^listening on port \([0-9]*\).*/\1/p' "$out/echo.log")
{ echo "hello over TLS"; sleep 1; } |
  openssl s_client -connect "127.0.0.1:$eport" -servername localhost -CAfile "$out/ca.pem" \
    -verify_return_error 2>&1 | grep -E "^(Verify return code|hello over TLS|Protocol|New,)" || true
wait "$server"
sed 's/^/server: /' "$out/echo.log"
