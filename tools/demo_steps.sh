#!/usr/bin/env bash
# Runs the sample host as a router would meet its users: a phone on the LAN
# pairs and controls it, the cloud stand-in and a real mosquitto carry the
# cloud side, a local rule runs while the cloud is away, and a firmware
# upgrade lands. Each step is told as it happens and checked:
#   demo_steps.sh BIN_DIR
# BIN_DIR holds examples/gw_host_demo, tools/cloud_sim/cloud_sim and
# tools/lan_client/demo_phone of one build. The LAN ports are fixed, so the
# run lives in a network namespace of its own (as root); the phone sits in a
# second one behind a virtual cable. Everything started here is stopped
# again; a step that does not happen in time fails the run, with the end of
# each log.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VEXO_DEMO_IN_NETNS:-}" ]; then
  exec env VEXO_DEMO_IN_NETNS=1 unshare -n bash "$0" "$@"
fi
bin=$(realpath "$1")
host_bin=$bin/examples/gw_host_demo
sim_bin=$bin/tools/cloud_sim/cloud_sim
phone_bin=$bin/tools/lan_client/demo_phone
step_timeout=${VEXO_DEMO_STEP_TIMEOUT:-60}

work=$(mktemp -d "${TMPDIR:-/tmp}/vexo-demo.XXXXXX")
chmod 700 "$work"
sim_pid=
host_pid=
phone_pid=
stop_pid() {
  if [ -n "$1" ]; then kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi
}
cleanup() {
  stop_pid "$host_pid"
  stop_pid "$phone_pid"
  stop_pid "$sim_pid"
  exec 3>&- 4>&- 5>&- 2>/dev/null || true
  [ -n "${VEXO_DEMO_KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

hex() { head -c "$1" /dev/urandom | od -An -tx1 | tr -d ' \n'; }
say() { printf '%s\n' "$*"; }
fail() {
  {
    say "FAILED: $*"
    for f in host.out phone.out cloud.out cloud.log library.log; do
      [ -f "$work/$f" ] && { say "---- last lines of $f"; tail -n 25 "$work/$f"; }
    done
  } >&2
  exit 1
}
declare -A from
# Lines written from now on are the ones the next waits look at.
mark() {
  local f
  for f in "$@"; do from[$f]=$(($(wc -l <"$work/$f") + 1)); done
}
# Waits until a line matching the pattern stands in the file (since its
# mark); prints it.
wait_line() {
  local file=$1 pattern=$2 what=$3 deadline=$((SECONDS + step_timeout))
  while ! tail -n "+${from[$file]:-1}" "$work/$file" 2>/dev/null | grep -qE -- "$pattern"; do
    if [ -n "$host_pid" ] && ! kill -0 "$host_pid" 2>/dev/null; then
      fail "the sample host ended before: $what"
    fi
    [ "$SECONDS" -ge "$deadline" ] && fail "no $what within ${step_timeout}s"
    sleep 0.1
  done
  tail -n "+${from[$file]:-1}" "$work/$file" | grep -E -- "$pattern" | head -n 1 | cut -c1-200
}
step() { say ""; say "== $*"; }
host() { echo "$*" >&5; }
phone() { echo "$*" >&4; }
cloud() { echo "$*" >&3; }

# One gateway as the cloud knows it, with fresh keys; the secrets stay in
# files only this user can read.
uuid="vexo$(hex 8)"
dev_id="vx$(hex 10)"
local_key=$(hex 8)
umask 077
cat >"$work/devices.json" <<EOF
[{"uuid":"$uuid","authKey":"$(hex 16)","devId":"$dev_id","secKey":"$(hex 8)","localKey":"$local_key",
  "schemaId":"demo0001",
  "schema":"[{\"id\":1,\"type\":\"obj\",\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}},{\"id\":2,\"type\":\"obj\",\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":100,\"step\":1,\"scale\":0}}]"}]
EOF
auth_key=$(sed -n 's/.*"authKey":"\([0-9a-f]*\)".*/\1/p' "$work/devices.json")
cat >"$work/host.conf" <<EOF
uuid=$uuid
auth_key=$auth_key
product_key=demoprod0001
sw_ver=1.0.0
EOF
token="AY$(hex 4)$(hex 2)"
# The apps' key texts (the library's defaults of "lan.key2_text" and
# "lan.key3_text") and the local key the app gets from the cloud account.
cat >"$work/phone.keys" <<EOF
key2_text=pQwRtYuLkJhGfDsA
key3_text=ZxCvBnMaSdFgHjKl
local_key=$local_key
EOF
touch "$work/host.out" "$work/phone.out" "$work/cloud.out" "$work/cloud.log" "$work/library.log"

step "1. The cloud stand-in and mosquitto start; the gateway starts unpaired on its LAN"
ip link set lo up
mkdir -p "$work/broker"
mkfifo "$work/cloud.in" "$work/phone.in" "$work/host.in"
"$sim_bin" --devices "$work/devices.json" --state-dir "$work/broker" --pki "$PWD/tests/mid_tls/pki" \
  <"$work/cloud.in" >"$work/cloud.out" 2>"$work/cloud.log" &
sim_pid=$!
exec 3>"$work/cloud.in"
wait_line cloud.out '^cloud_sim ready' "ready line from the cloud stand-in" >/dev/null
read -r https_port mqtt_port <<<"$(sed -n 's/.*https=\([0-9]*\) mqtt=\([0-9]*\).*/\1 \2/p' "$work/cloud.out")"
say "   HTTPS (discovery and the API) on 127.0.0.1:$https_port, MQTT broker on 127.0.0.1:$mqtt_port"
say "   the cloud knows one gateway: uuid $uuid, device id $dev_id"
# The phone in a namespace of its own, joined to the gateway's LAN side
# (10.66.0.1) by a veth pair; the discovery broadcast leaves on that side.
unshare -n "$phone_bin" --keys "$work/phone.keys" <"$work/phone.in" >"$work/phone.out" 2>&1 &
phone_pid=$!
exec 4>"$work/phone.in"
deadline=$((SECONDS + step_timeout))
while [ "$(readlink "/proc/$phone_pid/ns/net")" = "$(readlink /proc/self/ns/net)" ]; do
  [ "$SECONDS" -ge "$deadline" ] && fail "the phone's namespace did not come up"
  sleep 0.05
done
ip link add va type veth peer name vb netns "$phone_pid"
ip addr add 10.66.0.1/24 dev va
ip link set va up
ip route add 255.255.255.255/32 dev va
nsenter -t "$phone_pid" -n sh -c 'ip link set lo up && ip addr add 10.66.0.2/24 dev vb && ip link set vb up'
say "   the phone is on the LAN at 10.66.0.2, the gateway's LAN side at 10.66.0.1"
"$host_bin" --storage "$work/store" --config "$work/host.conf" --ip 10.66.0.1 \
  --discovery "localhost:$https_port" --ca tests/mid_tls/pki/ca.pem --log "$work/library.log" \
  <"$work/host.in" >"$work/host.out" 2>&1 &
host_pid=$!
exec 5>"$work/host.in"
wait_line host.out 'gateway started' "gateway start"
wait_line host.out 'waiting for a phone' "unpaired gateway"

step "2. A phone hears the gateway's broadcast and hands it the pairing token; the gateway activates"
phone discover
wait_line phone.out 'heard the gateway at 10\.66\.0\.1: .*"active":0' "discovery broadcast at the phone"
phone bind "$token"
wait_line phone.out 'token bind answered: ret 0' "token bind over the LAN"
wait_line cloud.log 'discovery /v[12]/url_config: ok' "verified discovery request"
wait_line cloud.log 'd.json a=vexo.device.active .*: ok' "verified activation request"
wait_line host.out 'gateway state 3' "activated state"

step "3. The MQTT session stands; a cloud command switches DP 1 on and the report reaches the cloud"
wait_line host.out 'network status 2' "cloud connection"
mark host.out cloud.log
cloud publish "$dev_id" 5 "{\"devId\":\"$dev_id\",\"dps\":{\"1\":true}}"
wait_line host.out 'command for the gateway: dp 1 = true' "cloud command at the host"
wait_line host.out 'reported the new value: 0' "report from the host"
wait_line cloud.log "mqtt smart/device/out/$dev_id .*protocol=4: ok data=.*\"1\":true" "report at the cloud"

step "4. The phone connects with the local key, queries, switches DP 2 and gets the status push"
mark host.out phone.out
phone connect "$dev_id"
wait_line phone.out 'connected to 10\.66\.0\.1:6668' "control connection"
wait_line phone.out 'query answered: .*"dps":\{.*"1":true' "query answer with the DPs"
phone switch 2 30
wait_line phone.out 'switch dp 2 to 30 answered: ret 0' "LAN command answer"
wait_line host.out 'command for the gateway: dp 2 = 30' "LAN command at the host"
wait_line phone.out 'push .*"dps":\{"2":30\}' "status push at the phone"

step "5. The cloud delivers a local rule: when DP 2 rises above 50, switch DP 1 off"
mark host.out cloud.log library.log
rule="{\"id\":\"demorule01\",\"name\":\"dp2 above 50\",\"matchType\":1,\"conditions\":[{\"condType\":1,\"entityType\":1,\"trigger\":0,\"nodeId\":\"$dev_id\",\"expr\":[[\"\$dp2\",\">\",50]]}],\"actions\":[{\"actionExecutor\":\"dpIssue\",\"nodeId\":\"$dev_id\",\"executorProperty\":{\"1\":false}}]}"
cloud linkage "$dev_id" "$rule"
wait_line cloud.log 'd.json a=vexo.device.linkage.rule.query .*: ok' "rule fetched from the cloud"
wait_line cloud.log 'd.json a=vexo.device.linkage.rule.localize .*: ok' "rule in force (reported localized)"
host report 2 80
wait_line host.out 'reading dp 2 = 80 reported: 0' "the host's reading"
wait_line host.out 'command for the gateway: dp 1 = false' "the rule's action at the host"
wait_line cloud.log "protocol=4: ok data=.*\"1\":false" "the rule's result at the cloud"

step "6. The broker stops: the phone still controls the gateway and the rule still fires"
mark host.out phone.out cloud.log
cloud broker stop
wait_line host.out 'network status 1' "loss of the cloud at the gateway"
phone switch 1 true
wait_line phone.out 'switch dp 1 to true answered: ret 0' "LAN command while the cloud is away"
wait_line phone.out 'push .*"1":true' "status push while the cloud is away"
mark host.out
host report 2 40
wait_line host.out 'reading dp 2 = 40 reported' "the host's reading below the threshold"
say "   (-5890: the cloud is away; the value is kept and sent when the session is back)"
host report 2 90
wait_line host.out 'command for the gateway: dp 1 = false' "the rule's action while the cloud is away"
say "   the broker comes back"
mark cloud.log host.out
cloud broker start
wait_line host.out 'network status 2' "the session back"
wait_line cloud.log "protocol=4: ok data=.*\"2\":90" "the values changed meanwhile at the cloud"

step "7. The cloud offers a firmware upgrade; the host's OTA table gets the checked image"
mark host.out cloud.log
head -c 262144 /dev/urandom >"$work/firmware.bin"
fw_crc=$(gzip -c "$work/firmware.bin" | tail -c 8 | head -c 4 | od -An -tx4 --endian=little | tr -d ' ')
cloud firmware "$dev_id" "$work/firmware.bin" 1.1.0
wait_line host.out 'firmware download starts: 262144 bytes' "the OTA table opened"
wait_line host.out "firmware image complete and checked: 262144 bytes, crc32 $fw_crc" "the whole image at the host"
say "   the stand-in served 262144 bytes with crc32 $fw_crc: the same image"
wait_line cloud.log 'plain JSON: \{"protocol":16,.*"progress":"[0-9]+"' "progress reports at the cloud"
wait_line cloud.log 'upgrade.status.update .*: ok' "the upgrade's status at the cloud" >/dev/null

step "8. The cloud unactivates the gateway; the host restarts and the phone pairs it again"
mark host.out phone.out cloud.log
cloud publish "$dev_id" 11 "{\"gwId\":\"$dev_id\"}"
wait_line host.out 'reset of type 1' "reset at the host"
wait_line host.out 're-executing' "restart of the host"
wait_line host.out 'waiting for a phone' "unpaired gateway after the restart"
phone discover
wait_line phone.out 'heard the gateway at 10\.66\.0\.1: .*"active":0' "discovery broadcast after the restart"
phone bind "$token"
wait_line phone.out 'token bind answered: ret 0' "second token bind"
wait_line cloud.log 'd.json a=vexo.device.active .*: ok' "second activation"
wait_line host.out 'network status 2' "second cloud connection"

step "9. Everything stops"
phone quit
wait "$phone_pid" || true
phone_pid=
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
say "All steps done in ${SECONDS}s."
