#!/usr/bin/env bash
# Builds the library and its tests for the router (32-bit big-endian MIPS,
# glibc) and runs the tests under qemu-mips. Run as root on Debian 12:
#
#   bash tools/run_target_tests.sh        # every suite
#   bash tools/run_target_tests.sh ci     # the suites of byte layouts and word sizes
#
# (VEXO_TARGET_SET=ci does the same as the argument.) The four dependencies
# are built from Debian's own source packages into a prefix outside the
# checkout, kept for the next run and keyed by their versions:
# $VEXO_MIPS_CACHE (default /var/cache/vexo-mips)/<key>.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
set_name=${1:-${VEXO_TARGET_SET:-all}}
jobs=${VEXO_JOBS:-$(nproc)}
# Under emulation too, one test per core leaves a third of the cores idle
# (the tests wait on timers and peers), so CTest keeps twice the cores busy,
# as on the host.
test_jobs=$(( jobs * 2 < jobs + 4 ? jobs * 2 : jobs + 4 ))
triple=mips-linux-gnu
cache_root=${VEXO_MIPS_CACHE:-/var/cache/vexo-mips}
build_dir=${VEXO_TARGET_BUILD:-build/mips-$set_name}

# The suites whose code lays out bytes and words: codecs, frames, CRCs,
# crypto, stores and flash layouts, IR, radio frames, pairing decoders, RPC
# frames, linkage and the gateway's records.
# (The platform, timer, CoAP and LAN-messaging suites, whose code lays out
# no words of its own, run on the target with the whole set.)
ci_suites="base_utilities base_uf base_db kvs_flash crypto drivers mid_mqtt svc_protocol
  svc_ir_control svc_ap_netcfg_radio svc_wifi_ffc svc_wifi_netcfg svc_rpc
  svc_linkage_local svc_smart_gw c_abi"
# The whole set also builds the benchmarks (not run: they are for a person
# to read), so that their links are checked against the cross prefix.
case "$set_name" in
  ci) suites=$ci_suites bench=OFF ;;
  all) suites="" bench=ON ;;
  *) echo "usage: $0 [ci|all]" >&2; exit 2 ;;
esac

# The host's tools and the tests' real peers, then the cross compiler and
# the emulator.
bash tools/deps.sh mosquitto nginx openssl libcoap3-bin iproute2 util-linux dpkg-dev \
  g++-$triple qemu-user

# apt-get source needs a source entry; one for the same archive as the
# first deb entry is added when there is none.
if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  src=/etc/apt/sources.list.d/vexo-deb-src.sources
  if ls /etc/apt/sources.list.d/*.sources >/dev/null 2>&1 && grep -qs '^Types: deb' /etc/apt/sources.list.d/debian.sources; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$src"
  else
    grep -hE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | grep -i debian |
      sed 's/^deb /deb-src /' >"${src%.sources}.list"
  fi
  apt-get update -qq
fi

# The source versions apt offers make the prefix's key (the newest one that
# downloads is built); the test framework, built from the host's copy of its
# sources, and the compiler count too.
packages="mbedtls cjson zlib libcoap3"
offered() { apt-cache showsrc "$1" | awk -v p="$1" '/^Package:/ {n=$2} /^Version:/ && n==p {print $2}' | sort -u |
  sort -rV; }
versions=""
for p in $packages; do
  v=$(offered "$p" | tr '\n' ' ')
  [ -n "$v" ] || { echo "no source package for $p" >&2; exit 1; }
  versions+="$p $v; "
done
versions+="gtest $(dpkg-query -W -f='${Version}' libgtest-dev); gcc $($triple-gcc -dumpfullversion); time64 v3"
key=$(echo "$versions" | sha256sum | cut -c1-16)
prefix=$cache_root/$key
export VEXO_MIPS_PREFIX=$prefix

cross_cmake=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-$triple.cmake"
  -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_INSTALL_PREFIX="$prefix.part" -DCMAKE_PREFIX_PATH="$prefix.part"
  -DVEXO_MIPS_PREFIX="$prefix.part" -DBUILD_SHARED_LIBS=ON)

build_deps() {
  local work
  work=$(mktemp -d /tmp/vexo-mips-deps.XXXXXX)
  trap 'rm -rf "$work"' RETURN
  rm -rf "$prefix.part"
  local p v
  for p in $packages; do
    for v in $(offered "$p"); do
      (cd "$work" && apt-get source -qq "$p=$v" >/dev/null 2>&1) && continue 2
      echo "$p $v: not downloadable, trying an older one"
    done
    echo "no source of $p could be fetched" >&2
    return 1
  done
  local d
  # mbedtls with Debian's configuration (the options its package build
  # sets), the three libraries only.
  d=$(echo "$work"/mbedtls-*/)
  (cd "$d" && grep -E '^\s*scripts/config\.py (set|unset) ' debian/rules | sed 's/^\s*//' | sh -e)
  cmake -S "$d" -B "$work/b-mbedtls" "${cross_cmake[@]}" -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF \
    -DUSE_SHARED_MBEDTLS_LIBRARY=ON -DUSE_STATIC_MBEDTLS_LIBRARY=OFF -DLINK_WITH_PTHREAD=ON \
    -DMBEDTLS_FATAL_WARNINGS=OFF -DINSTALL_MBEDTLS_HEADERS=ON >/dev/null
  cmake --build "$work/b-mbedtls" -j "$jobs" >/dev/null
  cmake --install "$work/b-mbedtls" >/dev/null
  d=$(echo "$work"/cjson-*/)
  cmake -S "$d" -B "$work/b-cjson" "${cross_cmake[@]}" -DENABLE_CJSON_TEST=OFF -DENABLE_CJSON_UTILS=OFF \
    -DENABLE_CUSTOM_COMPILER_FLAGS=OFF -DENABLE_TARGET_EXPORT=OFF >/dev/null
  cmake --build "$work/b-cjson" -j "$jobs" >/dev/null
  cmake --install "$work/b-cjson" >/dev/null
  # zlib's shared library alone (Debian's source has no CMake build of it
  # for Linux; its configure script serves; it chooses its own file offsets).
  d=$(echo "$work"/zlib-*/)
  (cd "$d" && CHOST=$triple CFLAGS=-Os ./configure --shared \
     --prefix="$prefix.part" >/dev/null && make -s -j "$jobs" "$(sed -n 's/^SHAREDLIBV=//p' Makefile)" >/dev/null)
  install -d "$prefix.part/lib" "$prefix.part/include"
  cp -a "$d"/libz.so* "$prefix.part/lib/"
  cp "$d/zlib.h" "$d/zconf.h" "$prefix.part/include/"
  # libcoap without DTLS, its library only.
  d=$(echo "$work"/libcoap3-*/)
  cmake -S "$d" -B "$work/b-coap" "${cross_cmake[@]}" -DENABLE_DTLS=OFF -DENABLE_EXAMPLES=OFF \
    -DENABLE_DOCS=OFF -DENABLE_TESTS=OFF -DENABLE_SMALL_STACK=OFF >/dev/null
  cmake --build "$work/b-coap" -j "$jobs" >/dev/null
  cmake --install "$work/b-coap" >/dev/null
  # The test framework, from the host's copy of its sources.
  cmake -S /usr/src/googletest -B "$work/b-gtest" "${cross_cmake[@]}" -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_GMOCK=OFF -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON >/dev/null
  cmake --build "$work/b-gtest" -j "$jobs" >/dev/null
  cmake --install "$work/b-gtest" >/dev/null
  # The prefix's own path, not the unfinished one, in its CMake files.
  grep -rlF "$prefix.part" "$prefix.part" | xargs -r sed -i "s|$prefix.part|$prefix|g"
  mv "$prefix.part" "$prefix"
}

if [ ! -d "$prefix" ]; then
  echo "building the dependencies for $triple into $prefix ($versions)"
  mkdir -p "$cache_root"
  build_deps
fi

# The cloud stand-in's MQTT client, libmosquitto, from Debian's mosquitto
# source package: its client library alone, plain MQTT (the stand-in never
# speaks TLS to the broker, so no OpenSSL for the target). Both sets have
# suites that use the stand-in (the CI set's linkage suite among them).
build_mosquitto() {
  local work d
  work=$(mktemp -d /tmp/vexo-mips-mosq.XXXXXX)
  trap 'rm -rf "$work"' RETURN
  (cd "$work" && apt-get source -qq "mosquitto=$1" >/dev/null 2>&1) || return 1
  d=$(echo "$work"/mosquitto-*/)
  cmake -S "$d" -B "$work/b" "${cross_cmake[@]}" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
    -DVEXO_MIPS_PREFIX="$prefix" -DWITH_TLS=OFF -DWITH_CJSON=OFF -DWITH_SOCKS=OFF -DWITH_CLIENTS=OFF \
    -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_PLUGINS=OFF -DDOCUMENTATION=OFF -DWITH_STATIC_LIBRARIES=OFF >/dev/null
  cmake --build "$work/b" -j "$jobs" --target libmosquitto >/dev/null
  install -d "$prefix/lib" "$prefix/include"
  cp -a "$work"/b/lib/libmosquitto.so* "$prefix/lib/"
  cp "$d/include/mosquitto.h" "$d/include/mqtt_protocol.h" "$prefix/include/"
}
mosq=$(offered mosquitto | head -n 1)
[ -n "$mosq" ] || { echo "no source package for mosquitto" >&2; exit 1; }
if [ ! -f "$prefix/.mosquitto-$mosq" ]; then
  echo "building libmosquitto $mosq for $triple into $prefix"
  build_mosquitto "$mosq" && touch "$prefix/.mosquitto-$mosq"
fi

log=$(mktemp /tmp/vexo-mips-configure.XXXXXX)
trap 'rm -f "$log"' EXIT
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-$triple.cmake" \
  -DVEXO_MIPS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=MinSizeRel -DVEXO_WERROR=ON -DVEXO_BUILD_BENCH="$bench" \
  -DVEXO_BUILD_CLOUD_SIM=ON "-DVEXO_TEST_SUITES=$(echo $suites | tr ' ' ';')" >"$log" || { cat "$log"; exit 1; }
# What the target's build leaves out, and why. A suite the CI set names
# must be there: one left out would pass by not running.
grep -E 'not built' "$log" || true
for suite in $suites; do
  if grep -q "test_$suite .*not built" "$log"; then
    echo "the CI set's suite $suite was not built" >&2
    exit 1
  fi
done
cmake --build "$build_dir" -j "$jobs"
# Every test runs under qemu-mips with the cross C library (the CMake
# emulator setting); suites that need fixed LAN ports enter their own
# network namespaces as on the host.
# Left out under qemu-user 7.2 (Debian 12), each for the emulator fault
# that breaks it; the library's own calls are right on a MIPS kernel.
# - LinuxNet.SocketOptions: with 64-bit time_t glibc sets and reads socket
#   time-outs as SO_RCVTIMEO_NEW/SO_SNDTIMEO_NEW (66/67, 16-byte timeval).
#   qemu refuses setting them (ENOPROTOOPT) and glibc's fallback to the
#   32-bit options sets the right time-outs, but qemu passes a read of them
#   to the host unchanged as an int option and succeeds: 4 bytes, the low
#   word of the host's 64-bit seconds, land in the high word of tv_sec
#   (1.5 s reads back as 2^32 s, 0.25 s as 0).
# And one the target's prefix cannot serve:
# - CloudMqtt.BrokerChecksDeviceCredentials: its stand-in device logs in
#   over TLS through libmosquitto, which is built here without TLS.
emulation_limits=(
  "LinuxNet.SocketOptions:qemu-user 7.2 answers getsockopt(SO_RCVTIMEO_NEW/SO_SNDTIMEO_NEW) as an int option"
  "CloudMqtt.BrokerChecksDeviceCredentials:its device logs in over TLS with libmosquitto, built here without TLS (no OpenSSL for the target)"
)
pattern=""
for limit in "${emulation_limits[@]}"; do
  echo "left out on the target: ${limit%%:*} (${limit#*:})"
  pattern+="${pattern:+|}${limit%%:*}"
done
(cd "$build_dir" && ctest -j "$test_jobs" --output-on-failure --timeout 900 -E "^(${pattern//./\\.})\$")
