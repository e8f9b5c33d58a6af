#!/usr/bin/env bash
# Builds the library and runs the sample host program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh mosquitto libmosquitto-dev libsqlite3-dev
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVEXO_BUILD_TESTS=OFF -DVEXO_BUILD_BENCH=OFF >/dev/null
cmake --build build/release --target gw_host_demo
./build/release/examples/gw_host_demo
