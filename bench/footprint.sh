#!/usr/bin/env bash
# The library's footprint: text, data and bss of each component's objects
# (before the linker drops unused sections) and of the linked shared library,
# for the x86-64 build and, when the cross tools and a MIPS build are there,
# for the router's MIPS build. Exits non-zero when a linked library's text is
# over its budget.
#   bench/footprint.sh [X86_BUILD_DIR] [MIPS_BUILD_DIR]
# Defaults: build/minsizerel, and the first build/mips-* holding the library.
# Budgets (bytes): FOOTPRINT_X86_TEXT_MAX (900000), FOOTPRINT_MIPS_TEXT_MAX (1000000).
set -euo pipefail
cd "$(dirname "$0")/.."
x86_dir=${1:-build/minsizerel}
mips_dir=${2:-}
if [ -z "$mips_dir" ]; then
  for d in build/mips-*; do
    if [ -f "$d/libvexo_iot.so" ]; then mips_dir=$d; break; fi
  done
fi
status=0

# report NAME BUILD_DIR SIZE_TOOL TEXT_MAX
report() {
  local name=$1 dir=$2 size_tool=$3 max=$4
  local objdir=$dir/CMakeFiles/vexo_objs.dir
  echo "== $name ($dir)"
  printf '%-28s %10s %8s %8s\n' component text data bss
  local comp_dirs=()
  for c in "$objdir"/sdk/* "$objdir"/crypto "$objdir"/drivers; do
    [ -d "$c" ] && comp_dirs+=("$c")
  done
  for c in "${comp_dirs[@]}"; do
    mapfile -t objs < <(find "$c" -name '*.o' | sort)
    [ "${#objs[@]}" -gt 0 ] || continue
    "$size_tool" -t "${objs[@]}" | tail -n 1 |
      awk -v n="${c#"$objdir"/}" '{ printf "%-28s %10d %8d %8d\n", n, $1, $2, $3 }'
  done | sort -k2 -n -r
  mapfile -t all < <(find "$objdir" -name '*.o')
  "$size_tool" -t "${all[@]}" | tail -n 1 |
    awk '{ printf "%-28s %10d %8d %8d\n", "objects, total", $1, $2, $3 }'
  "$size_tool" "$dir/libvexo_iot.so" | tail -n 1 |
    awk '{ printf "%-28s %10d %8d %8d\n", "libvexo_iot.so (linked)", $1, $2, $3 }'
  local text
  text=$("$size_tool" "$dir/libvexo_iot.so" | awk 'NR == 2 { print $1 }')
  if [ "$text" -gt "$max" ]; then
    echo "$name: text $text bytes is over the budget of $max"
    status=1
  fi
}

if [ -f "$x86_dir/libvexo_iot.so" ]; then
  report x86-64 "$x86_dir" size "${FOOTPRINT_X86_TEXT_MAX:-900000}"
else
  echo "footprint: no $x86_dir/libvexo_iot.so (build the MinSizeRel library first)" >&2
  status=1
fi
if [ -n "$mips_dir" ] && command -v mips-linux-gnu-size >/dev/null 2>&1 && [ -f "$mips_dir/libvexo_iot.so" ]; then
  report mips "$mips_dir" mips-linux-gnu-size "${FOOTPRINT_MIPS_TEXT_MAX:-1000000}"
else
  echo "footprint: no MIPS build or mips-linux-gnu-size; MIPS skipped"
fi
exit "$status"
