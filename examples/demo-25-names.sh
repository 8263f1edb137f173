# Connecting by name: an HTTP client that opens its connection with command 120
set -euo pipefail
out=$(mktemp -d /tmp/zeip-names-XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$out"' EXIT

mkdir -p "$out/www"
printf 'zeip fetched this page by name, over IPv6.\n' >"$out/www/index.txt"
python3 -u -m http.server --bind ::1 --directory "$out/www" 0 >"$out/http.log" 2>&1 &
for _ in $(seq 100); do grep -q "port" "$out/http.log" && break; sleep 0.05; done
hport=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$out/http.log" | head -n 1)

echo "-- python3 -m http.server --bind ::1 listens on port $hport (IPv6 only)"
for host in "::1" "[::1]"; do
  echo
  echo "-- http_get $host $hport /index.txt"
  build/bin/http_get "$host" "$hport" /index.txt "$out/index.out" build/lib/libzeip.so
  printf 'body: %s\n' "$(cat "$out/index.out")"
done

# A host name for ::1: the system's own when it has one; else, as root, a
# hosts file of the demo's own (only for http_get, in a mount namespace of
# its own) that names ::1 "www.zeip-demo.test".
name6=""
for n in ip6-localhost localhost6 localhost; do
  if getent ahostsv6 "$n" 2>/dev/null | grep -q '^::1 '; then
    name6=$n
    break
  fi
done
if [ -n "$name6" ]; then
  echo
  echo "-- http_get $name6 $hport /index.txt (a name the system resolves to ::1)"
  build/bin/http_get "$name6" "$hport" /index.txt "$out/name6.out" build/lib/libzeip.so
  printf 'body: %s\n' "$(cat "$out/name6.out")"
elif [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  printf '127.0.0.1 localhost\n::1 www.zeip-demo.test\n' >"$out/hosts"
  echo
  echo "-- http_get www.zeip-demo.test $hport /index.txt (a private hosts file names ::1 www.zeip-demo.test)"
  unshare -m sh -c 'mount --bind "$1" /etc/hosts && shift && exec "$@"' sh "$out/hosts" \
    build/bin/http_get www.zeip-demo.test "$hport" /index.txt "$out/name6.out" build/lib/libzeip.so
  printf 'body: %s\n' "$(cat "$out/name6.out")"
else
  echo
  echo "-- (no host name for ::1 here, and no root to give one to the demo: skipped)"
fi

# This machine's /etc/hosts names 127.0.0.1 "localhost"; the same client
# reaches an IPv4 server through the resolver.
python3 -u -m http.server --bind 127.0.0.1 --directory "$out/www" 0 >"$out/http4.log" 2>&1 &
for _ in $(seq 100); do grep -q "port" "$out/http4.log" && break; sleep 0.05; done
hport4=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$out/http4.log" | head -n 1)
echo
echo "-- http_get localhost $hport4 /index.txt (python3 -m http.server --bind 127.0.0.1)"
build/bin/http_get localhost "$hport4" /index.txt "$out/index4.out" build/lib/libzeip.so

echo
echo "-- a name that does not exist ends the port closed with port error 1"
build/bin/http_get no-such-host.invalid "$hport" /index.txt "$out/none.out" build/lib/libzeip.so 2>&1 || true
if [ -n "${ZEIP_ROOT:-}" ] && [ -f "$ZEIP_ROOT/zeip.log" ]; then
  grep "CmdTcpOpenName" "$ZEIP_ROOT/zeip.log" | tail -n 1 | sed 's/^/log: /'
fi
