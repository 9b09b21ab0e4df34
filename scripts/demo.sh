#!/usr/bin/env bash
# Installs what is needed, builds PadBridge and runs it headless in a folder of its own on
# 127.0.0.1, sends it the sample requests of demo/requests over HTTP, prints each request
# and reply, then stops it with SIGTERM.
#   --keep        keep PadBridge running afterwards for your own requests (Ctrl-C stops it)
#   --port N      HTTP port (default 18080)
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
ninja -C build padbridge >/dev/null

sandbox=$(mktemp -d /tmp/padbridge-demo-XXXXXX)
mkdir -p "$sandbox/prog" "$sandbox/drive"
cp build/padbridge/padbridge "$sandbox/prog/"
cat > "$sandbox/prog/QLMARK.INI" <<INI
[Connect]
demoPort=$port
[PadBridge]
TermID=DEMO01
INI

echo "PadBridge folder: $sandbox/prog (settings QLMARK.INI, daily log), drive folder: $sandbox/drive"
USERNAME=demo KESTRELON_DRIVE="$sandbox/drive" "$sandbox/prog/padbridge" --headless --bind 127.0.0.1 &
pid=$!
stop() {
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    wait "$pid" && echo "PadBridge stopped (exit 0); settings written back to $sandbox/prog/QLMARK.INI"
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
  echo "Press Ctrl-C to stop it."
  trap 'stop; exit 0' INT TERM
  wait "$pid"
fi
