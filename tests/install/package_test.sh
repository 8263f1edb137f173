#!/usr/bin/env bash
# Makes the Debian package from the build tree (cpack -G DEB), unpacks it
# into a temporary tree without installing it, checks what it holds, and
# builds and runs C hosts against the unpacked tree: one with pkg-config,
# the same one and a bridge host with find_package. The bridge host starts
# the packaged server, which must find the core library from where the
# package puts it.
#
#   package_test.sh BUILD_DIR SOURCE_DIR [extra C flags...]
set -euo pipefail
build=$1
src=$2
shift 2
extra=("$@")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "package_test: $*" >&2
  exit 1
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/cpack" >"$tmp/cpack.log" 2>&1 || {
  cat "$tmp/cpack.log"
  fail "cpack failed"
}
deb=$(find "$tmp/cpack" -maxdepth 1 -name 'zeip_*.deb' -print -quit)
[ -n "$deb" ] || fail "no zeip_*.deb made"
echo "package_test: $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Package)" = zeip ] || fail "the package is not named zeip"
root=$tmp/root
dpkg-deb -x "$deb" "$root"
usr=$root/usr

# The libraries with their SONAME links, the server and its neighbour.
for lib in libzeip libzeipqmd; do
  so=$(find "$usr" -name "$lib.so.2.0.0" -print -quit)
  [ -n "$so" ] || fail "no $lib.so.2.0.0"
  d=$(dirname "$so")
  [ "$(readlink "$d/$lib.so.2")" = "$lib.so.2.0.0" ] || fail "$lib.so.2 does not lead to $lib.so.2.0.0"
  [ "$(readlink "$d/$lib.so")" = "$lib.so.2" ] || fail "$lib.so does not lead to $lib.so.2"
  readelf -d "$so" | grep -q "SONAME.*\[$lib\.so\.2\]" || fail "$lib has no SONAME $lib.so.2"
done
[ -x "$usr/bin/zeipqms" ] || fail "no usr/bin/zeipqms"
[ -x "$usr/bin/zeipctl" ] || fail "no usr/bin/zeipctl"
[ "$("$usr/bin/zeipctl" --version)" = "zeipctl 2.0.0" ] || fail "usr/bin/zeipctl does not run"
link=$usr/bin/zeip_d/libzeip.so
[ -L "$link" ] || fail "usr/bin/zeip_d/libzeip.so is not a link"
case "$(readlink "$link")" in
/*) fail "usr/bin/zeip_d/libzeip.so is not relative" ;;
esac
[ -f "$(readlink -f "$link")" ] || fail "usr/bin/zeip_d/libzeip.so leads nowhere in the package"
for f in include/zeip/zeip.h include/zeip/zeip_bridge.h share/man/man1/zeipqms.1 share/man/man1/zeipctl.1 share/man/man7/zeip.7 \
  share/doc/zeip/LICENSE share/doc/zeip/commands.md share/doc/zeip/README.md; do
  [ -s "$usr/$f" ] || fail "no usr/$f"
done
pc=$(find "$usr" -name zeip.pc -print -quit)
[ -n "$pc" ] || fail "no zeip.pc"
[ -n "$(find "$usr" -name zeipqmd.pc -print -quit)" ] || fail "no zeipqmd.pc"
[ -n "$(find "$usr" -name zeipConfig.cmake -print -quit)" ] || fail "no zeipConfig.cmake"
if grep -rq "$build\|$src" "$(dirname "$pc")" "$(dirname "$(find "$usr" -name zeipConfig.cmake -print -quit)")"; then
  fail "a pkg-config or CMake file names the build or source tree"
fi
libdir=$(dirname "$(find "$usr" -name libzeip.so.2.0.0 -print -quit)")

mkdir "$tmp/zroot"
export ZEIP_ROOT=$tmp/zroot LD_LIBRARY_PATH=$libdir

# pkg-config, pointed at the unpacked tree and nothing else.
export PKG_CONFIG_PATH=$(dirname "$pc") PKG_CONFIG_LIBDIR=$(dirname "$pc")
flags=$(pkg-config --cflags --libs zeip) || fail "pkg-config does not know zeip"
case "$(pkg-config --variable=includedir zeip)" in
"$root"/*) ;;
*) fail "pkg-config's includedir is not in the unpacked tree: $flags" ;;
esac
# shellcheck disable=SC2086
cc -std=c99 -Wall -Wextra -pedantic -Werror "${extra[@]}" -o "$tmp/c_host" "$src/tests/install/c_host.c" $flags ||
  fail "the C host does not build with pkg-config"
"$tmp/c_host" >"$tmp/c_host.log" || { cat "$tmp/c_host.log"; fail "the pkg-config C host failed"; }
# The plain C examples build the same way.
for e in tcp_client tls_echo_server; do
  # shellcheck disable=SC2086
  cc -std=c99 -Wall -Wextra -pedantic -Werror "${extra[@]}" -o "$tmp/$e" "$src/examples/$e.c" $flags ||
    fail "examples/$e.c does not build with pkg-config"
done
unset PKG_CONFIG_PATH PKG_CONFIG_LIBDIR

# find_package, with the unpacked tree as the only prefix.
CFLAGS="${extra[*]}" cmake -S "$src/tests/install/find_package" -B "$tmp/fp" -G Ninja \
  -DCMAKE_PREFIX_PATH="$usr" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$tmp/fp.log" 2>&1 ||
  { cat "$tmp/fp.log"; fail "find_package(zeip) failed"; }
cmake --build "$tmp/fp" >>"$tmp/fp.log" 2>&1 || { cat "$tmp/fp.log"; fail "the find_package hosts do not build"; }
"$tmp/fp/c_host" >"$tmp/c_host.log" || { cat "$tmp/c_host.log"; fail "the find_package C host failed"; }

# The packaged server, started by the bridge host, finds its core library.
instance=PKG$$
"$tmp/fp/bridge_host" "$usr/bin/zeipqms" "$instance" >"$tmp/bridge.log" 2>&1 || {
  cat "$tmp/bridge.log" "$ZEIP_ROOT"/*.log "$ZEIP_ROOT"/*.err 2>/dev/null || true
  fail "the packaged bridge server did not answer"
}
# It stops within 200 ms of the request; wait for that rather than leave it.
for _ in $(seq 100); do
  pgrep -f "^$usr/bin/zeipqms $instance" >/dev/null || break
  sleep 0.05
done
if pid=$(pgrep -f "^$usr/bin/zeipqms $instance"); then
  kill "$pid"
  fail "the packaged bridge server did not stop"
fi
echo "package_test: ok"
