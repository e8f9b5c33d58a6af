#!/usr/bin/env bash
# Builds the library, the sample host and the cloud stand-in, then runs the
# whole gateway on loopback: pairing, discovery, activation, the MQTT
# session, one cloud command and its report (tools/demo_steps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh mosquitto libmosquitto-dev
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVEXO_BUILD_TESTS=OFF -DVEXO_BUILD_BENCH=OFF >/dev/null
cmake --build build/release --target gw_host_demo cloud_sim
bash tools/demo_steps.sh build/release
