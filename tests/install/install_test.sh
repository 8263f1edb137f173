#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, builds a C host against
# it with pkg-config alone and runs it, and checks what the prefix holds:
# the libraries' SONAME, the bridge server's zeip_d/ neighbour, the headers.
#
#   install_test.sh BUILD_DIR SOURCE_DIR [extra C flags...]
set -euo pipefail
build=$1
src=$2
shift 2
extra=("$@")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

fail() {
  echo "install_test: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || {
  cat "$tmp/install.log"
  fail "cmake --install failed"
}

pcdir=$(dirname "$(find "$prefix" -name zeip.pc -print -quit)")
[ -f "$pcdir/zeip.pc" ] || fail "no zeip.pc under the prefix"
export PKG_CONFIG_PATH=$pcdir
flags=$(pkg-config --cflags --libs zeip) || fail "pkg-config does not know zeip"
case "$flags" in
*"-I$prefix/"*) ;;
*) fail "pkg-config flags do not point into the prefix: $flags" ;;
esac
libdir=$(pkg-config --variable=libdir zeip)

# The C host sees only what the prefix holds.
# shellcheck disable=SC2086
cc -std=c99 -Wall -Wextra -pedantic -Werror "${extra[@]}" -o "$tmp/c_host" "$src/tests/install/c_host.c" $flags ||
  fail "the C host does not build against the prefix"

readelf -d "$tmp/c_host" | grep -q 'NEEDED.*\[libzeip\.so\.2\]' || fail "the host does not ask for libzeip.so.2"
readelf -d "$libdir/libzeip.so" | grep -q 'SONAME.*\[libzeip\.so\.2\]' || fail "libzeip.so has no SONAME libzeip.so.2"
[ -f "$libdir/libzeip.so.2.0.0" ] || fail "no libzeip.so.2.0.0"

if [ -f "$build/bin/zeipqms" ]; then
  [ -x "$prefix/bin/zeipqms" ] || fail "no bin/zeipqms"
  link=$prefix/bin/zeip_d/libzeip.so
  [ -L "$link" ] || fail "bin/zeip_d/libzeip.so is not a link"
  case "$(readlink "$link")" in
  /*) fail "bin/zeip_d/libzeip.so is not relative" ;;
  esac
  [ "$(readlink -f "$link")" = "$(readlink -f "$libdir/libzeip.so.2")" ] || fail "bin/zeip_d/libzeip.so leads elsewhere"
  readelf -d "$libdir/libzeipqmd.so" | grep -q 'SONAME.*\[libzeipqmd\.so\.2\]' || fail "libzeipqmd.so has no SONAME"
  PKG_CONFIG_PATH=$pcdir pkg-config --libs zeipqmd | grep -q -- '-lzeipqmd' || fail "no zeipqmd.pc"
fi
for h in zeip.h zeip_bridge.h; do
  [ -f "$prefix/include/zeip/$h" ] || fail "no include/zeip/$h"
done

mkdir "$tmp/root"
ZEIP_ROOT=$tmp/root LD_LIBRARY_PATH=$libdir "$tmp/c_host" || fail "the C host failed"
echo "install_test: ok"
