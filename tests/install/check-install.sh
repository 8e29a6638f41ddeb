#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds hosts against it the ways the README
# shows, each run without LD_LIBRARY_PATH (nothing but run paths finds the libraries):
#  - a network-only host (linked with --as-needed, so it does not name the base library), through
#    find_package(k7NetworkDx) and installed to its own prefix, and through pkg-config;
#  - no absolute source path in the installed libraries;
#  - every C++ block of the README (each a complete program), under C++17 with -fno-exceptions,
#    with pkg-config; the README's echo_host also in a CMake project made of the README's own
#    CMakeLists.txt block, installed, and run: it starts a server and gets its echo; the README's
#    broadcast server run with two clients;
#  - pkg-config's libdir a clean path (and a moved tree read with --define-prefix).
# Usage: check-install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH
step() { echo "== $*"; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
sanitize=$(sed -n 's/^K7_SANITIZE:STRING=//p' "$build/CMakeCache.txt")
# The library folder below the prefix: lib, or the multiarch folder of a tree configured for /usr.
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
libdir=${libdir:-lib}
# The installed libraries name their sources relative to the tree, never the build machine's
# paths. (Sanitizer builds are for testing only; their checks keep the headers' full paths.)
if [ -z "$sanitize" ] && grep -a -l -F "$(cd "$source" && pwd)/" "$work/prefix/$libdir/"libk7*.so.*.*; then
  echo "the installed libraries above hold absolute source paths"; exit 1
fi
host_flags="-std=c++17 -fno-exceptions -Wall -Wextra -Werror ${sanitize:+-fsanitize=$sanitize}"
cmake_flags=(-DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CXX_STANDARD=17 -DCMAKE_CXX_FLAGS="$host_flags")
[ -n "$sanitize" ] && cmake_flags+=(-DCMAKE_EXE_LINKER_FLAGS="-fsanitize=$sanitize")
export PKG_CONFIG_PATH="$work/prefix/$libdir/pkgconfig"
pc_link=($(pkg-config --cflags --libs k7NetworkDx) -Wl,-rpath,"$(pkg-config --variable=libdir k7NetworkDx)")
# The library folder is printed as a clean path; a moved tree is read with --define-prefix.
[ "$(pkg-config --variable=libdir k7NetworkDx)" = "$work/prefix/$libdir" ] ||
  { echo "pkg-config libdir is not the clean path $work/prefix/$libdir: $(pkg-config --variable=libdir k7NetworkDx)"; exit 1; }
# (pkg-config finds a moved prefix two levels above the .pc file, so only a tree with its
# libraries in lib/ moves; a multiarch /usr tree is the system's and stays put.)
if [ "$libdir" = lib ]; then
  cp -a "$work/prefix" "$work/moved"
  [ "$(PKG_CONFIG_PATH="$work/moved/lib/pkgconfig" pkg-config --define-prefix --variable=libdir k7NetworkDx)" = "$work/moved/lib" ] ||
    { echo "a moved tree's pkg-config libdir is not $work/moved/lib"; exit 1; }
  rm -rf "$work/moved"
fi
if pkg-config --cflags k7NetworkDx | grep -q -- '-std='; then
  echo "pkg-config must not choose the host's language standard"; exit 1
fi

step "network-only host, CMake package, installed"
cmake -S "$source/tests/install/consumer" -B "$work/consumer" "${cmake_flags[@]}" \
  -DCMAKE_INSTALL_PREFIX="$work/host" >/dev/null
cmake --build "$work/consumer" >/dev/null
cmake --install "$work/consumer" >/dev/null
if readelf -d "$work/host/bin/consumer" | grep -q 'libk7BaseDx'; then
  echo "the network-only host names the base library: the test would not show that the libraries find each other"
  exit 1
fi
"$work/host/bin/consumer"

step "network-only host, pkg-config"
g++ $host_flags -Wl,--as-needed "$source/tests/install/consumer/main.cpp" -o "$work/pc-consumer" "${pc_link[@]}"
"$work/pc-consumer"

step "README programs"
readme="$work/readme"
mkdir -p "$readme"
# Each ```cpp block goes to the file its first line names ("// NAME.cpp: a complete program");
# the ```cmake block is the host's CMakeLists.txt.
awk -v dir="$readme" '
  /^```cpp$/   { kind = "cpp"; first = 1; next }
  /^```cmake$/ { kind = "cmake"; file = dir "/CMakeLists.txt"; next }
  /^```/       { if (kind != "") close(file); kind = ""; next }
  kind == "cpp" && first {
    first = 0
    if (match($0, /^\/\/ [A-Za-z0-9_]+\.cpp: a complete program/) == 0) { print "README block without a name: " $0 > "/dev/stderr"; exit 1 }
    split($2, parts, ":"); file = dir "/" parts[1]
  }
  kind != "" { print > file }
' "$source/README.md"
programs=$(cd "$readme" && ls *.cpp)
[ -f "$readme/CMakeLists.txt" ] && [ -f "$readme/echo_host.cpp" ] || { echo "README lost its host program"; exit 1; }
for program in $programs; do
  g++ $host_flags "$readme/$program" -o "$readme/${program%.cpp}" "${pc_link[@]}"
done
echo "compiled: $programs"
"$readme/packet" | grep -qx '04 00 07 00 01 00 00 00 ' || { echo "packet.cpp printed the wrong frame"; exit 1; }
"$readme/derived"
"$readme/echo_host"
# The log sink's program: the refused connect's line in the file, with time, thread and code.
rm -f "$work/k7.log"
"$readme/log_to_file" "$work/k7.log" | grep -q '^connect failed: the connection was refused (error 10061)' ||
  { echo "log_to_file did not name the refused connect"; exit 1; }
grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{6}Z \[log_to_file\] k7 error: .*\(error 10061\)' "$work/k7.log" ||
  { echo "log_to_file wrote no error line: $(cat "$work/k7.log")"; exit 1; }
# The broadcasting server: two clients join, one speaks, both hear it; one leaves and the room lets it go.
"$readme/broadcast" | grep -qx 'broadcast heard by both, the room let the leaver go' ||
  { echo "broadcast.cpp: the broadcast did not arrive at both clients, or the room kept the leaver"; exit 1; }

step "README echo_host, its own CMake project, installed"
cmake -S "$readme" -B "$work/readme-build" "${cmake_flags[@]}" -DCMAKE_INSTALL_PREFIX="$work/host" >/dev/null
cmake --build "$work/readme-build" >/dev/null
cmake --install "$work/readme-build" >/dev/null
"$work/host/bin/echo_host"

step "k7frame and the dissector, installed"
# The tool finds the installed libraries by itself; the dissector is in place.
if grep -q '^K7_BUILD_TOOLS:BOOL=ON' "$build/CMakeCache.txt"; then
  decoded=$(printf '04 00 07 00 01 00 00 00' | "$work/prefix/bin/k7frame" decode --hex --no-dump)
  grep -q 'protocol 7$' <<<"$decoded"
fi
test -s "$work/prefix/share/k7NetworkDx/wireshark/k7frame.lua"
if grep -q '^K7_BUILD_DOCS:BOOL=ON' "$build/CMakeCache.txt"; then
  step "API reference, installed"
  test -s "$work/prefix/share/doc/k7NetworkDx/html/classk7NetworkSession.html"
  grep -q 'k7NetworkSession' "$work/prefix/share/doc/k7NetworkDx/html/index.html"
fi
