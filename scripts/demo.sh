#!/usr/bin/env bash
# The library's main job on this machine: builds the examples and runs the demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" normal -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
"$root/build/normal/examples/packet_demo"
