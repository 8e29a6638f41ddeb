#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a tiny host against it twice: through
# find_package(k7NetworkDx) and through pkg-config. Usage: check-install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
flags=()
sanitize=$(sed -n 's/^K7_SANITIZE:STRING=//p' "$build/CMakeCache.txt")
[ -n "$sanitize" ] && flags=(-DCMAKE_CXX_FLAGS="-fsanitize=$sanitize" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=$sanitize")
cmake -S "$source/tests/install/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" "${flags[@]}" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib" "$work/cmake-build/consumer"
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
g++ ${sanitize:+-fsanitize=$sanitize} "$source/tests/install/consumer/main.cpp" -o "$work/pc-consumer" $(pkg-config --cflags --libs k7NetworkDx)
LD_LIBRARY_PATH="$work/prefix/lib" "$work/pc-consumer"
# The tool finds the installed libraries by itself; the dissector is in place.
if grep -q '^K7_BUILD_TOOLS:BOOL=ON' "$build/CMakeCache.txt"; then
  decoded=$(printf '04 00 07 00 01 00 00 00' | "$work/prefix/bin/k7frame" decode --hex --no-dump)
  grep -q 'protocol 7$' <<<"$decoded"
fi
test -s "$work/prefix/share/k7NetworkDx/wireshark/k7frame.lua"
