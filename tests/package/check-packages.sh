#!/usr/bin/env bash
# Builds the Debian packages from a build tree, checks their control fields and contents, runs
# lintian on them, installs them into this machine with dpkg -i, builds hosts from the system
# paths only (find_package without a prefix, pkg-config without PKG_CONFIG_PATH) and runs them with
# no run path, then removes the packages and checks that nothing of them is left.
#  - the packages come from a tree configured for /usr: BUILD_DIR when it is, else one configured
#    here from SOURCE_DIR with BUILD_DIR's build type, reference option and compiler launcher;
#  - the libraries, the CMake package and the pkg-config file are in the multiarch folder
#    (/usr/lib/x86_64-linux-gnu), and pkg-config and find_package point there;
#  - each package has its copyright file and changelog in /usr/share/doc/<package>;
#  - lintian reports no error (E:); its warnings are printed;
#  - libk7networkdx1 depends on the package of every library its files need (outside itself);
#  - libk7networkdx-dev depends on libk7networkdx1 of exactly its own version, and dpkg refuses to
#    configure it alone.
# Needs root (dpkg). Packages of these names already on the machine are not ours to replace: the
# run stops with a failure naming them. One run at a time per machine (a lock file).
# Usage: check-packages.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd)
runtime=libk7networkdx1 dev=libk7networkdx-dev
step() { echo "== $*"; }
fail() { echo "FAIL: $*"; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing packages needs root"; exit 77
fi
# A pipe into "grep -q" is never used for a check: grep leaves at the first match, the writer dies
# of SIGPIPE, and pipefail turns a match into a failure. Outputs are taken whole, then searched.
status_of() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true; }
exec 9>/tmp/k7NetworkDx-package-test.lock
flock -w 600 9 || fail "another package test held the lock for 10 minutes"
for p in $runtime $dev; do
  if [[ "$(status_of "$p")" == *installed* ]]; then
    fail "$p is already on this machine (dpkg -r $p first)"
  fi
done

work=$(mktemp -d)
installed=0
cleanup() {
  [ $installed -eq 1 ] && dpkg_locked -P $dev $runtime >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH

# dpkg refuses at once while another program (an apt-get of a neighbour) holds its lock: wait.
dpkg_locked() {
  local deadline=$((SECONDS + 300)) out
  while :; do
    if out=$(dpkg "$@" 2>&1); then printf '%s\n' "$out"; return 0; fi
    if ! grep -q 'lock' <<<"$out" || [ $SECONDS -ge $deadline ]; then printf '%s\n' "$out" >&2; return 1; fi
    sleep 1
  done
}

# The package that owns a library file, under any of its names (merged /usr: /lib is /usr/lib).
owner_of() {
  local real candidate
  real=$(readlink -f "$1")
  for candidate in "$1" "$real" "${real#/usr}" "/usr$1"; do
    dpkg -S "$candidate" 2>/dev/null | awk -F: 'NR == 1 { print $1 }' | grep . && return 0
  done
  return 1
}

cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

step "packages"
version=$(cached CMAKE_PROJECT_VERSION)
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
if [ "$(cached CMAKE_INSTALL_PREFIX)" != /usr ]; then
  echo "$build is configured for $(cached CMAKE_INSTALL_PREFIX): building the packaged files for /usr"
  launcher=$(cached CMAKE_CXX_COMPILER_LAUNCHER)
  cmake -S "$source" -B "$work/build" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE="$(cached CMAKE_BUILD_TYPE)" \
    -DK7_BUILD_DOCS="$(cached K7_BUILD_DOCS)" ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher"} \
    -DK7_BUILD_TESTS=OFF -DK7_BUILD_EXAMPLES=OFF -DK7_BUILD_BENCH=OFF >"$work/configure.log" ||
    { cat "$work/configure.log"; fail "configure for /usr"; }
  cmake --build "$work/build" -j"${K7_BUILD_JOBS:-$(nproc)}" >"$work/build.log" || { tail -50 "$work/build.log"; fail "build for /usr"; }
  build="$work/build"
fi
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/debs" >"$work/cpack.log") ||
  { cat "$work/cpack.log"; fail "cpack"; }
arch=$(dpkg --print-architecture)
libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
runtime_deb="$work/debs/${runtime}_${version}_${arch}.deb"
dev_deb="$work/debs/${dev}_${version}_${arch}.deb"
ls "$work/debs"/*.deb
[ -f "$runtime_deb" ] && [ -f "$dev_deb" ] || fail "expected ${runtime_deb##*/} and ${dev_deb##*/}"
for deb in "$runtime_deb" "$dev_deb"; do
  dpkg-deb -f "$deb" Package Version Architecture Depends
done

step "control fields"
[ "$(dpkg-deb -f "$runtime_deb" Version)" = "$version" ] || fail "runtime version"
[ "$(dpkg-deb -f "$dev_deb" Version)" = "$version" ] || fail "dev version"
[ "$(dpkg-deb -f "$dev_deb" Depends)" = "$runtime (= $version)" ] || fail "dev must depend on $runtime (= $version)"
runtime_depends=$(dpkg-deb -f "$runtime_deb" Depends)
# The package names of Depends, one a line (alternatives too; versions dropped).
depends_names=$(tr ',|' '\n\n' <<<"$runtime_depends" | awk '{ print $1 }' | sed 's/:.*//')
# Every library a shipped program or library needs, other than the package's own, comes from a
# package the runtime package names.
mkdir "$work/runtime-files"
dpkg-deb -x "$runtime_deb" "$work/runtime-files"
own=$(find "$work/runtime-files" -name 'lib*.so.*' -printf '%f\n')
for elf in $(find "$work/runtime-files" -type f \( -name 'lib*.so.*' -o -path '*/bin/*' \)); do
  for needed in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    grep -qxF "$needed" <<<"$own" && continue
    # (awk reads to the end: a reader that stops early makes the writer die of SIGPIPE, which
    # pipefail reports as the pipeline's failure.)
    path=$(ldconfig -p | awk -v n="$needed" '$1 == n && /x86-64/ && !found { print $NF; found = 1 }')
    [ -n "$path" ] || fail "${elf##*/} needs $needed, which this machine does not have"
    owner=$(owner_of "$path") || fail "no package owns $path"
    grep -qxF "$owner" <<<"$depends_names" ||
      fail "${elf##*/} needs $needed from $owner, which Depends does not name: $runtime_depends"
  done
done
echo "every needed library's package is named"

step "contents"
dpkg-deb -c "$runtime_deb" | awk '{ print $6 }' | grep -v '/$' | sort >"$work/runtime.list"
dpkg-deb -c "$dev_deb" | awk '{ print $6 }' | grep -v '/$' | sort >"$work/dev.list"
cat "$work/runtime.list"
grep -c . "$work/dev.list" | sed 's/$/ files in the dev package/'
for f in $libdir/libk7BaseDx.so.1 $libdir/libk7NetworkDx.so.1 "$libdir/libk7NetworkDx.so.$version" /usr/bin/k7frame \
         /usr/share/doc/$runtime/copyright /usr/share/doc/$runtime/changelog.gz; do
  grep -qxF ".$f" "$work/runtime.list" || fail "runtime package lacks $f"
done
for f in /usr/include/k7Network/k7Network.h $libdir/libk7NetworkDx.so $libdir/libk7BaseDx.so \
         $libdir/cmake/k7NetworkDx/k7NetworkDxConfig.cmake $libdir/pkgconfig/k7NetworkDx.pc \
         /usr/share/k7NetworkDx/wireshark/k7frame.lua /usr/share/k7NetworkDx/grafana/k7NetworkDx.json \
         /usr/share/doc/$dev/copyright /usr/share/doc/$dev/changelog.gz; do
  grep -qxF ".$f" "$work/dev.list" || fail "dev package lacks $f"
done
grep -qE '/(include|cmake|pkgconfig)/|\.so$' "$work/runtime.list" && fail "development files in the runtime package"
grep -qE '\.so\.' "$work/dev.list" && fail "a shared library in the dev package"

step "lintian"
lintian_out=$(lintian "$runtime_deb" "$dev_deb" 2>&1) || true
printf '%s\n' "$lintian_out"
grep -q '^E: ' <<<"$lintian_out" && fail "lintian reports errors (E: above)"
echo "no lintian error"

step "dev alone is refused"
if dpkg_locked -i "$dev_deb" >"$work/dev-alone.log" 2>&1; then
  installed=1; fail "dpkg configured $dev without $runtime"
fi
installed=1
grep -E "depends on $runtime" "$work/dev-alone.log" || { cat "$work/dev-alone.log"; fail "not refused for $runtime"; }
dpkg_locked -r $dev >/dev/null

step "install both"
dpkg_locked -i "$runtime_deb" "$dev_deb"
for p in $runtime $dev; do
  [ "$(dpkg-query -W -f='${Version} ${Status}' "$p")" = "$version install ok installed" ] || fail "$p not installed"
done
grep -F 'libk7NetworkDx.so.1 ' <<<"$(ldconfig -p)" || fail "the loader's cache does not know libk7NetworkDx.so.1"

step "k7frame from the package"
decoded=$(printf '04 00 07 00 01 00 00 00' | k7frame decode --hex --no-dump)
grep -q 'protocol 7$' <<<"$decoded" || fail "k7frame decode: $decoded"
[ "$(command -v k7frame)" = /usr/bin/k7frame ] || fail "k7frame is not the package's"

step "host through find_package, system paths only"
cmake -S "$source/tests/install/consumer" -B "$work/consumer" -DCMAKE_CXX_STANDARD=17 \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
found=$(sed -n 's/^k7NetworkDx_DIR:PATH=//p' "$work/consumer/CMakeCache.txt")
echo "k7NetworkDx_DIR=$found"
[ "$found" = "$libdir/cmake/k7NetworkDx" ] || fail "find_package found $found, not the package's $libdir/cmake/k7NetworkDx"
cmake --build "$work/consumer" >/dev/null
grep -qE 'R(UN)?PATH' <<<"$(readelf -d "$work/consumer/consumer")" && fail "the host carries a run path"
loaded=$(ldd "$work/consumer/consumer" | grep 'libk7')
printf '%s\n' "$loaded"
# (merged /usr: the loader's cache names them under /lib)
grep -vE "=> (/usr)?${libdir#/usr}/" <<<"$loaded" && fail "libraries above loaded from outside $libdir"
"$work/consumer/consumer"

step "host through pkg-config, system paths only"
pkg-config --modversion k7NetworkDx
[ "$(pkg-config --modversion k7NetworkDx)" = "$version" ] || fail "pkg-config version"
[ "$(pkg-config --variable=libdir k7NetworkDx)" = "$libdir" ] || fail "pkg-config libdir is not $libdir"
g++ -std=c++17 -Wall -Wextra -Werror "$source/tests/install/consumer/main.cpp" -o "$work/pc-consumer" \
  $(pkg-config --cflags --libs k7NetworkDx)
"$work/pc-consumer"

step "remove"
dpkg_locked -P $dev $runtime >/dev/null
installed=0
for p in $runtime $dev; do
  if [[ "$(status_of "$p")" == *installed* ]]; then fail "$p still installed"; fi
done
left=$(cat "$work/runtime.list" "$work/dev.list" | sed 's|^\.||' | while read -r f; do
  [ -e "$f" ] || [ -L "$f" ] && echo "$f"; done || true)
[ -z "$left" ] || fail "left behind: $left"
grep -q 'libk7NetworkDx' <<<"$(ldconfig -p)" && fail "the loader's cache still lists libk7NetworkDx"
echo "packages installed, used and removed"
