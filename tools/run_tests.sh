#!/usr/bin/env bash
# Builds the library and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test; the concurrency suites run
# once more under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh mosquitto libmosquitto-dev libcurl4-openssl-dev nginx openssl libcoap3-bin iproute2 util-linux libsqlite3-dev \
  clang libclang-rt-14-dev lld
jobs=$(nproc)
# Most tests wait on the library's timers and peers rather than compute, so
# CTest keeps twice the cores busy (a few more on a large machine).
test_jobs=$(( jobs * 2 < jobs + 4 ? jobs * 2 : jobs + 4 ))
# The sanitized builds link some hundred large test programs; lld links one
# in a third of the default linker's time.
fast_link=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld)

# A router's size-optimised build of the library alone, warnings as errors.
cmake -S . -B build/minsizerel -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DVEXO_WERROR=ON -DVEXO_BUILD_TESTS=OFF \
      -DVEXO_BUILD_BENCH=OFF -DVEXO_BUILD_CLOUD_SIM=OFF >/dev/null
cmake --build build/minsizerel -j "$jobs" --target vexo_iot vexo_iot_static
# Its size per component and in all, against the router's budget.
bash bench/footprint.sh build/minsizerel
# The optimiser's own warnings (string truncation and the like) at -O2.
cmake -S . -B build/release-o2 -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXO_WERROR=ON -DVEXO_BUILD_TESTS=OFF \
      -DVEXO_BUILD_BENCH=OFF -DVEXO_BUILD_CLOUD_SIM=OFF "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" \
      "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
cmake --build build/release-o2 -j "$jobs" --target vexo_iot

# Each suite runs as one process here. A test process of its own costs
# about 80 ms of CPU under the sanitizers (start-up, and LeakSanitizer's scan
# of their tables at exit), a third of these phases on two cores. In one
# process the threads an earlier test left running meet the later tests,
# which is where ThreadSanitizer finds more. That each test also passes
# alone is checked by the target's run below for its suites, and by a
# developer's ctest (one process per test, the default).
whole_suites=-DVEXO_TEST_WHOLE_SUITES=ON

# Line tables are enough for the sanitizers' stack traces and keep the
# compile within CI's budget on two cores.
# The benchmarks are read by a person in an optimised build, not here.
# Built by clang: it compiles this build in two thirds of GCC's time, and its
# UndefinedBehaviorSanitizer also checks the type of a call through a
# function pointer. (Its ThreadSanitizer processes start slower than GCC's,
# which costs the TSan run more than its compile saves.)
cmake -S . -B build/asan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
      -DVEXO_SANITIZE=asan -DVEXO_WERROR=ON -DVEXO_BUILD_BENCH=OFF -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 "${fast_link[@]}" \
      "$whole_suites" >/dev/null
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/asan && ctest -j "$test_jobs" --output-on-failure --timeout 600)

# The library optimised, where the runs spend their time; the tests not,
# which takes a third off their compile.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXO_SANITIZE=tsan \
      -DVEXO_BUILD_BENCH=OFF -DVEXO_WERROR=ON "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG" \
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG" -DVEXO_LIBRARY_COMPILE_OPTIONS=-O1 "${fast_link[@]}" \
      "$whole_suites" >/dev/null
# Only the suites that run under it: those labelled "concurrency".
tsan_targets=()
for labels in tests/*/labels.txt; do
  if grep -qx concurrency "$labels"; then
    tsan_targets+=("test_$(basename "$(dirname "$labels")")")
  fi
done
cmake --build build/tsan -j "$jobs" --target "${tsan_targets[@]}"
# A thread still running at exit shows within a tenth of a second; the
# default full second before each of some 1,800 processes ends is most of
# this phase's time on two cores.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=100
# ThreadSanitizer's shadow memory needs the classic address-space layout.
(cd build/tsan && setarch "$(uname -m)" -R ctest -j "$test_jobs" -L concurrency --output-on-failure \
   --timeout 600 --no-tests=ignore)

# The wire and storage parsers' fuzz targets, briefly (clang only).
bash tools/run_fuzz.sh

# ---------------------------------------------------------------------------
# The router's target: 32-bit big-endian MIPS with glibc, cross-built and run
# under qemu-mips (no sanitizers). Only the library and the suites of byte
# layouts and word sizes here; every suite by hand with
# `bash tools/run_target_tests.sh`. Its dependencies are built once per
# version set into /var/cache/vexo-mips.
bash tools/run_target_tests.sh ci
# Both targets' size per component and in all, against their budgets.
bash bench/footprint.sh build/minsizerel build/mips-ci
