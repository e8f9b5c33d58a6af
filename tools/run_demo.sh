#!/usr/bin/env bash
# Builds the library, the sample host, the cloud stand-in and the phone, then
# runs the whole gateway in a private network namespace (tools/demo_steps.sh):
# LAN pairing, activation, cloud and LAN control, a local rule, a broker
# outage, a firmware upgrade and an unactivation. Needs root (namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh mosquitto libmosquitto-dev iproute2 util-linux
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVEXO_BUILD_TESTS=OFF -DVEXO_BUILD_BENCH=OFF >/dev/null
cmake --build build/release --target gw_host_demo cloud_sim demo_phone
bash tools/demo_steps.sh build/release
