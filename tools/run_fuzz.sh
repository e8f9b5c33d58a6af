#!/usr/bin/env bash
# Runs every libFuzzer target under tests/fuzz for a short bounded time
# (FUZZ_SECONDS each, default 8) when clang and its fuzzer runtime are
# present; longer runs are by hand. Seeds are copied so the run never writes
# into the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-8}
if ! command -v clang++ >/dev/null 2>&1 ||
   ! compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-$(uname -m).a" >/dev/null; then
  echo "fuzz: clang or its fuzzer runtime is missing; fuzz targets skipped"
  exit 0
fi
compgen -G "tests/fuzz/fuzz_*.cpp" >/dev/null || { echo "fuzz: no targets"; exit 0; }

# lld, where installed (CI installs it), links the targets in a third of the
# default linker's time.
fast_link=()
command -v ld.lld >/dev/null 2>&1 && fast_link=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEXO_SANITIZE=fuzz -DVEXO_BUILD_TESTS=OFF -DVEXO_BUILD_BENCH=OFF \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  "${fast_link[@]}" >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target fuzz_all

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# What a target leaves in the temporary directory goes with the run.
export TMPDIR=$work
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
names=()
for src in tests/fuzz/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  corpus="$work/$name"
  mkdir -p "$corpus"
  seeds="tests/fuzz/corpus/${name#fuzz_}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  (cd "$work" && "$OLDPWD/build/fuzz/tests/fuzz/$name" -max_total_time="$seconds" -timeout=10 \
     -rss_limit_mb=2048 -print_final_stats=0 "$corpus" >"$work/$name.log" 2>&1) &
  pids+=($!)
  names+=("$name")
done
failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz: ${names[$i]} ran ${seconds}s without a finding"
  else
    echo "fuzz: ${names[$i]} FAILED"; tail -n 60 "$work/${names[$i]}.log"; failed=1
  fi
done
exit $failed
