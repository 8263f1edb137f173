# An echo server and an HTTP client made of command blocks, with real peers
set -euo pipefail
out=$(mktemp -d /tmp/zeip-net-XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$out"' EXIT

echo "-- echo server (commands 58, 65, 66, 59, 55, 14, 56, 4) and a Python client"
build/bin/echo_server 0 1 build/lib/libzeip.so >"$out/server.log" &
server=$!
for _ in $(seq 100); do grep -q "listening on port" "$out/server.log" && break; sleep 0.05; done
port=$(sed -n 's/^listening on port \([0-9]*\).*/\1/p' "$out/server.log")
echo "-- the server's ports, seen from outside while it waits (zeipctl ports $server)"
build/bin/zeipctl ports "$server"
python3 examples/echo_client.py "$port"
wait "$server"
sed 's/^/server: /' "$out/server.log"

echo
echo "-- HTTP client (command 64) fetching a page from python3 -m http.server"
mkdir -p "$out/www"
printf 'zeip fetched this page over TCP, byte for byte.\n' >"$out/www/index.txt"
head -c 200000 /dev/urandom >"$out/www/blob.bin"
python3 -u -m http.server --bind 127.0.0.1 --directory "$out/www" 0 >"$out/http.log" 2>&1 &
for _ in $(seq 100); do grep -q "port" "$out/http.log" && break; sleep 0.05; done
hport=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$out/http.log" | head -n 1)
build/bin/http_get "$hport" /index.txt "$out/index.out" build/lib/libzeip.so
printf 'body: %s' "$(cat "$out/index.out")"
echo
build/bin/http_get "$hport" /blob.bin "$out/blob.out" build/lib/libzeip.so
cmp -s "$out/www/blob.bin" "$out/blob.out" && echo "the 200000-byte blob arrived byte for byte"
