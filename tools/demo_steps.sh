#!/usr/bin/env bash
# Runs the sample host against the cloud stand-in and a real mosquitto, all
# on loopback, and tells each step as it happens:
#   demo_steps.sh BIN_DIR
# BIN_DIR holds examples/gw_host_demo and tools/cloud_sim/cloud_sim of one
# build. Everything started here is stopped again; a step that does not
# happen in time fails the run, with the end of each log.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "$1")
host_bin=$bin/examples/gw_host_demo
sim_bin=$bin/tools/cloud_sim/cloud_sim
step_timeout=${VEXO_DEMO_STEP_TIMEOUT:-60}

work=$(mktemp -d "${TMPDIR:-/tmp}/vexo-demo.XXXXXX")
chmod 700 "$work"
sim_pid=
host_pid=
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  exec 3>&- 2>/dev/null || true
  [ -n "${VEXO_DEMO_KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

hex() { head -c "$1" /dev/urandom | od -An -tx1 | tr -d ' \n'; }
say() { printf '%s\n' "$*"; }
fail() {
  {
    say "FAILED: $*"
    for f in host.out cloud.out cloud.log library.log; do
      [ -f "$work/$f" ] && { say "---- last lines of $f"; tail -n 25 "$work/$f"; }
    done
  } >&2
  exit 1
}
# Waits until a line matching the pattern is in the file; prints it.
wait_line() {
  local file=$1 pattern=$2 what=$3 deadline=$((SECONDS + step_timeout))
  while ! grep -qE -- "$pattern" "$work/$file" 2>/dev/null; do
    if [ -n "$host_pid" ] && ! kill -0 "$host_pid" 2>/dev/null; then
      fail "the sample host ended before: $what"
    fi
    [ "$SECONDS" -ge "$deadline" ] && fail "no $what within ${step_timeout}s"
    sleep 0.1
  done
  grep -E -- "$pattern" "$work/$file" | head -n 1
}
# Waits until the file holds at least n lines matching the pattern.
wait_count() {
  local file=$1 pattern=$2 n=$3 what=$4 deadline=$((SECONDS + step_timeout))
  while [ "$(grep -cE -- "$pattern" "$work/$file" 2>/dev/null || true)" -lt "$n" ]; do
    if [ -n "$host_pid" ] && ! kill -0 "$host_pid" 2>/dev/null; then
      fail "the sample host ended before: $what"
    fi
    [ "$SECONDS" -ge "$deadline" ] && fail "no $what within ${step_timeout}s"
    sleep 0.1
  done
  grep -E -- "$pattern" "$work/$file" | sed -n "${n}p"
}
step() { say ""; say "== $*"; }

# One device as the cloud knows it, with fresh keys; the secrets stay in
# files only this user can read.
uuid="vexo$(hex 8)"
dev_id="vx$(hex 10)"
umask 077
cat >"$work/devices.json" <<EOF
[{"uuid":"$uuid","authKey":"$(hex 16)","devId":"$dev_id","secKey":"$(hex 8)","localKey":"$(hex 8)",
  "schemaId":"demo0001",
  "schema":"[{\"id\":1,\"type\":\"obj\",\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}},{\"id\":2,\"type\":\"obj\",\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":100,\"step\":1,\"scale\":0}}]"}]
EOF
auth_key=$(sed -n 's/.*"authKey":"\([0-9a-f]*\)".*/\1/p' "$work/devices.json")
cat >"$work/host.conf" <<EOF
uuid=$uuid
auth_key=$auth_key
product_key=demoprod0001
token=AY$(hex 4)$(hex 2)
sw_ver=1.0.0
EOF

step "1. The cloud stand-in and mosquitto start on free loopback ports"
mkdir -p "$work/broker"
mkfifo "$work/commands"
"$sim_bin" --devices "$work/devices.json" --state-dir "$work/broker" --pki "$PWD/tests/mid_tls/pki" \
  <"$work/commands" >"$work/cloud.out" 2>"$work/cloud.log" &
sim_pid=$!
exec 3>"$work/commands"   # keeps the stand-in's command input open
wait_line cloud.out '^cloud_sim ready' "ready line from the cloud stand-in" >/dev/null
read -r https_port mqtt_port <<<"$(sed -n 's/.*https=\([0-9]*\) mqtt=\([0-9]*\).*/\1 \2/p' "$work/cloud.out")"
say "   HTTPS (discovery and the API) on 127.0.0.1:$https_port, MQTT broker on 127.0.0.1:$mqtt_port"
say "   the cloud knows one gateway: uuid $uuid, device id $dev_id"

step "2. The sample host starts the library and the gateway"
"$host_bin" --storage "$work/store" --config "$work/host.conf" \
  --discovery "localhost:$https_port" --ca tests/mid_tls/pki/ca.pem --log "$work/library.log" \
  >"$work/host.out" 2>&1 &
host_pid=$!
wait_line host.out 'gateway started' "gateway start"
wait_line host.out 'pairing token bound: 0' "pairing token"

step "3. Discovery: the gateway asks for its cloud endpoints over HTTPS"
wait_line cloud.log 'discovery /v[12]/url_config: ok' "verified discovery request"

step "4. Activation: a signed, encrypted request, checked by the stand-in"
wait_line cloud.log 'd.json a=vexo.device.active .*: ok' "verified activation request"
wait_line host.out 'gateway state 3' "activated state"

step "5. MQTT: the gateway logs in to mosquitto (password checked by the broker)"
wait_line host.out 'network status 2' "cloud connection"

step "6. The cloud sends a DP command: switch DP 1 on"
echo "publish $dev_id 5 {\"devId\":\"$dev_id\",\"dps\":{\"1\":true}}" >&3
wait_line host.out 'command for the gateway: dp 1 = true' "command at the host"
wait_line host.out 'reported the new value: 0' "report from the host"

step "7. The report arrives at the cloud, decrypted and checked"
wait_line cloud.log "mqtt smart/device/out/$dev_id .*protocol=4: ok" "report at the cloud"

step "8. The cloud unactivates the gateway; the host restarts, pairs and activates again"
echo "publish $dev_id 11 {\"gwId\":\"$dev_id\"}" >&3
wait_line host.out 'reset of type 1' "reset at the host"
wait_line host.out 're-executing' "restart of the host"
wait_count host.out 'pairing token bound: 0' 2 "second pairing"
wait_count cloud.log 'd.json a=vexo.device.active .*: ok' 2 "second activation"
wait_count host.out 'network status 2' 2 "second cloud connection"

step "9. Everything stops"
kill "$host_pid"
wait "$host_pid" || fail "the sample host did not end cleanly"
host_pid=
grep -q 'stopping' "$work/host.out" || fail "the sample host did not stop on SIGTERM"
say "   the sample host stopped on SIGTERM"
kill "$sim_pid"
wait "$sim_pid" || true
sim_pid=
say "   the cloud stand-in and mosquitto stopped"
say ""
say "All steps done."
