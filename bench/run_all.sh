#!/usr/bin/env bash
# Runs every benchmark program of a build and prints one table of the
# figures they compare with a peer: figure, library, peer, ratio (the
# peer's time over the library's, or the library's rate over the peer's:
# above 1 the library is faster) and the rounds each figure is the median
# of. A benchmark that fails (a wrong result, a missed bound) is listed
# below the table with its exit status; one that prints no comparison is
# listed with its last line.
#
# bench/run_all.sh [build dir (default build/rel)] [only: a pattern of names]
# Some benchmarks run in network namespaces of their own: run as root.
set -u
build=${1:-build/rel}
only=${2:-}
per_bench_timeout=${BENCH_TIMEOUT:-900}
dir="$build/bench"
if [[ ! -d $dir ]]; then
  echo "no benchmarks in $dir (configure with -DVEXO_BUILD_BENCH=ON and build them)" >&2
  exit 2
fi
# Arguments that keep a run short where a program takes them.
declare -A args=([bench_coap]="7 5" [bench_idle_cpu]="10")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
rows="$out/rows"
: >"$rows"
failed=()
plain=()
echo "load before: $(uptime)"
for exe in "$dir"/bench_*; do
  [[ -x $exe && -f $exe ]] || continue
  name=$(basename "$exe")
  [[ -n $only && ! $name =~ $only ]] && continue
  echo "running $name ..." >&2
  # shellcheck disable=SC2086
  timeout "$per_bench_timeout" "$exe" ${args[$name]:-} >"$out/$name.log" 2>&1
  rc=$?
  grep '^TABLE|' "$out/$name.log" | sed "s/\$/|$name/" >>"$rows"
  if [[ $rc -ne 0 ]]; then
    failed+=("$name (exit $rc): $(grep -v '^TABLE|' "$out/$name.log" | tail -n 1)")
  elif ! grep -q '^TABLE|' "$out/$name.log"; then
    plain+=("$name: $(tail -n 1 "$out/$name.log")")
  fi
done
echo "load after:  $(uptime)"
echo
{
  echo "figure|library|peer|ratio|rounds|benchmark"
  sed 's/^TABLE|//' "$rows"
} | column -t -s '|'
if [[ ${#plain[@]} -gt 0 ]]; then
  echo
  echo "benchmarks without a peer comparison (their last line):"
  printf '  %s\n' "${plain[@]}"
fi
if [[ ${#failed[@]} -gt 0 ]]; then
  echo
  echo "FAILED:"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
