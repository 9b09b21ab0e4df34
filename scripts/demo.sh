#!/usr/bin/env bash
# Installs what is needed, builds PadBridge and the pin pad simulator, runs both in a folder
# of their own on 127.0.0.1, sends PadBridge the sample requests of demo/requests over HTTP
# (a sale, its void, a gift card activation and a balance swiped at the pin pad, a signature
# capture, a receipt display and an invalid request), prints each request and reply, then
# stops both with SIGTERM.
#   --keep        keep them running afterwards for your own requests (Ctrl-C stops them)
#   --port N      HTTP port (default 18080); the simulator takes N+1
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
keep=0
port=18080
while (($#)); do
  case "$1" in
    --keep) keep=1 ;;
    --port) port="$2"; shift ;;
    *) echo "usage: $0 [--keep] [--port N]" >&2; exit 2 ;;
  esac
  shift
done

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build padbridge pinpad-sim >/dev/null

sandbox=$(mktemp -d /tmp/padbridge-demo-XXXXXX)
mkdir -p "$sandbox/prog" "$sandbox/drive"
cp build/padbridge/padbridge "$sandbox/prog/"
simport=$((port + 1))
cat > "$sandbox/prog/QLMARK.INI" <<INI
[Connect]
demoPort=$port
[PadBridge]
TermID=DEMO01
Port=$simport
INI

echo "PadBridge folder: $sandbox/prog (settings QLMARK.INI, daily log), drive folder: $sandbox/drive"
mkdir -p "$sandbox/drive/MerchantConnectMulti/OUT"
build/sim/pinpad/pinpad-sim --port "$simport" --output-dir "$sandbox/drive/MerchantConnectMulti/OUT" \
  --record "$sandbox/pinpad-received.txt" > "$sandbox/pinpad-sim.txt" &
simpid=$!
for _ in $(seq 1 200); do
  grep -q listening "$sandbox/pinpad-sim.txt" 2>/dev/null && break
  kill -0 "$simpid" 2>/dev/null || { echo "pin pad simulator did not start" >&2; exit 1; }
  sleep 0.05
done
USERNAME=demo KESTRELON_DRIVE="$sandbox/drive" "$sandbox/prog/padbridge" --headless --bind 127.0.0.1 &
pid=$!
stop() {
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    wait "$pid" && echo "PadBridge stopped (exit 0); settings written back to $sandbox/prog/QLMARK.INI"
  fi
  if kill -0 "$simpid" 2>/dev/null; then
    kill -TERM "$simpid"
    wait "$simpid" || true
    echo "Pin pad simulator stopped; what it received is in $sandbox/pinpad-received.txt"
  fi
}
trap stop EXIT

for _ in $(seq 1 200); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  kill -0 "$pid" 2>/dev/null || { echo "PadBridge did not start" >&2; exit 1; }
  sleep 0.05
done

for request in demo/requests/*.xml; do
  echo
  echo "=== $(basename "$request" .xml)"
  echo "--- request"
  cat "$request"
  echo "--- reply"
  curl -s -H 'Content-Type: text/xml; charset=utf-8' --data-binary @"$request" "http://127.0.0.1:$port/"
  echo
done

echo
if ((keep)); then
  echo "PadBridge is listening on http://127.0.0.1:$port/ - send SOAP requests as the body of a POST."
  echo "The pin pad simulator answers on 127.0.0.1:$simport. Press Ctrl-C to stop both."
  trap 'stop; exit 0' INT TERM
  wait "$pid"
fi
