#!/usr/bin/env bash
# Installs the library from a build tree into a temporary prefix and builds
# the sample host against that prefix alone, once through pkg-config and once
# through find_package; each build runs until the library has started.
#   installed_host.sh BUILD_DIR SOURCE_DIR C_COMPILER [EXTRA_C_FLAGS]
set -euo pipefail
build=$1 src=$(cd "$2" && pwd) cc=$3 extra=${4:-}
tmp=$(mktemp -d)
demo_pid=
cleanup() {
  if [ -n "$demo_pid" ]; then kill "$demo_pid" 2>/dev/null || true; wait "$demo_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libvexo_iot.so' | head -n 1)")
soname=$(readelf -d "$libdir/libvexo_iot.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
case "$soname" in
  libvexo_iot.so.[0-9]*) ;;
  *) echo "unversioned SONAME: '$soname'"; exit 1 ;;
esac
[ -f "$libdir/libvexo_iot.a" ] || { echo "no static archive in $libdir"; exit 1; }
# Only public headers: none of the library's private ones may be installed.
if find "$prefix/include" -name '*_priv.h' -o -name '*_inner.h' | grep -q .; then
  echo "private headers installed"; exit 1
fi

# Runs a sample host until it says the library started, then stops it.
run_to_first_step() {
  local exe=$1 name=$2
  local dir=$tmp/run_$name
  mkdir -p "$dir/storage"
  printf 'uuid=install0000000000001\nauth_key=%s\nproduct_key=installtestpk000\n' \
    "0123456789abcdef0123456789abcdef" > "$dir/demo.conf"
  # The discovery host is a closed loopback port: the run never leaves the machine.
  "$exe" --storage "$dir/storage" --config "$dir/demo.conf" --discovery 127.0.0.1:9 \
    --log "$dir/lib.log" > "$dir/out.txt" 2>&1 &
  demo_pid=$!
  local deadline=$((SECONDS + 60))
  until grep -q '^\[host\] library started' "$dir/out.txt"; do
    if ! kill -0 "$demo_pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
      echo "$name: the sample host did not start the library"; cat "$dir/out.txt"; exit 1
    fi
    sleep 0.1
  done
  kill -TERM "$demo_pid"
  wait "$demo_pid" || true
  demo_pid=
  echo "$name: $(head -n 1 "$dir/out.txt")"
}

# pkg-config, from the installed prefix alone.
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046,SC2086
"$cc" $extra $(pkg-config --cflags vexo_iot) "$src/examples/gw_host_demo.c" -o "$tmp/demo_pc" \
  $(pkg-config --libs vexo_iot) -Wl,-rpath,"$libdir"
run_to_first_step "$tmp/demo_pc" pkg-config

# find_package, from a project of its own.
mkdir -p "$tmp/proj"
cat > "$tmp/proj/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(installed_host C)
find_package(vexo_iot 1 REQUIRED)
add_executable(demo_cmake $src/examples/gw_host_demo.c)
target_link_libraries(demo_cmake PRIVATE vexo::vexo_iot)
CMAKE
cmake -S "$tmp/proj" -B "$tmp/proj/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  "-DCMAKE_C_FLAGS=$extra" "-DCMAKE_EXE_LINKER_FLAGS=$extra" >/dev/null
cmake --build "$tmp/proj/build" >/dev/null
run_to_first_step "$tmp/proj/build/demo_cmake" find_package
