#!/usr/bin/env bash
# Installs the library and its simulator component into a temporary prefix,
# builds examples/scan.c against the installed package once with pkg-config
# and once with CMake (find_package(vexo)), and runs both in a private
# network namespace against the installed simulator (an Ethernet drive).
#   check_install.sh BUILD-DIR SOURCE-DIR
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
cmake --install "$build" --prefix "$prefix" --component simulator >/dev/null
for f in include/vexo.h share/vexo/tree.dev bin/vexo-sim; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
so=$(find "$prefix" -name 'libvexo.so.*.*' | head -n 1)
[ -n "$so" ] || { echo "no versioned libvexo.so installed"; exit 1; }
libdir=$(dirname "$so")
soname=$(objdump -p "$so" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libvexo.so.1 ] || { echo "SONAME is '$soname'"; exit 1; }
[ -L "$libdir/libvexo.so" ] || { echo "no link libvexo.so for the linker"; exit 1; }

# pkg-config, seeing the install's folder alone: the host needs no .pc file
# of the library's own dependencies (their -dev packages).
flags=$(env -u PKG_CONFIG_PATH PKG_CONFIG_LIBDIR="$libdir/pkgconfig" pkg-config --cflags --libs vexo) || { echo "pkg-config --cflags --libs vexo fails with only the install's .pc files"; exit 1; }
cc -std=c11 -Wall -Werror "$src/examples/scan.c" -o "$work/scan-pkgconfig" \
  $flags -Wl,-rpath,"$libdir"

# CMake package
cmake -S "$src/tests/install" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DVEXO_EXAMPLE="$src/examples/scan.c" >/dev/null
cmake --build "$work/consumer" >/dev/null
cp "$work/consumer/scan" "$work/scan-cmake"

# Both find the simulated drive. The scan broadcasts: it runs only inside
# the namespace runner.
for prog in scan-pkgconfig scan-cmake; do
  out=$("$prefix/share/vexo/netns-run" \
    --drive "$prefix/bin/vexo-sim --description $prefix/share/vexo/tree.dev --ethernet \$VEXO_DRIVE_ADDRESS" \
    -- env VEXO_DEVICE_DIR="$prefix/share/vexo" "$work/$prog" 2>&1) || { echo "$out"; exit 1; }
  grep -q '^found 1 device' <<<"$out" || { echo "$prog:"; echo "$out"; exit 1; }
  echo "$prog: $(grep "^found" <<<"$out")"
done
