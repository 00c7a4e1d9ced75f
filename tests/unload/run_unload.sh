#!/usr/bin/env bash
# Inside scripts/netns-run (Ethernet drive and Ethernet gateway as --drive):
# starts the serial drives, a serial gateway and CAN drives on both adapter
# channels, then runs the unload host against them.
#   run_unload.sh SIM HOST LIBRARY SLMCP_DIR DESCRIPTION_DIR MIN_DEVICES
set -euo pipefail
sim=$1 host=$2 lib=$3 slmcp=$4 desc=$5 min=$6
work=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" || true
  rm -rf "$work"
}
trap cleanup EXIT
"$sim" --serial 1 --serial-gateway --gateway-nodes 2,4 --can1 5 --can2 2 \
  --can-bus1 "$work/bus1" --can-bus2 "$work/bus2" --description "$desc/tree.dev" \
  --tty-root "$work/tty" --env-file "$work/env" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 200); do
  [ -f "$work/env" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.log" >&2; exit 1; }
  sleep 0.05
done
[ -f "$work/env" ] || { echo "simulator not ready" >&2; exit 1; }
# shellcheck disable=SC1091
. "$work/env"
export VEXO_TTY_CLASS_DIR VEXO_DEV_DIR
export VEXO_DEVICE_DIR="$desc" SLMCP_BUS1="$work/bus1" SLMCP_BUS2="$work/bus2"
export VEXO_SLMCP_LIBRARY="$slmcp/libslmcp.so"
"$host" "$lib" "$min"
