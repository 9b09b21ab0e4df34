#!/usr/bin/env bash
# Installs what is needed, builds PadBridge and the pin pad simulator, runs both in a folder
# of their own on 127.0.0.1, sends PadBridge the sample requests of demo/requests over HTTP
# (a sale, its void, a gift card activation and a balance swiped at the pin pad, a signature
# capture, a receipt display and an invalid request), prints each request and reply with the
# signature files that came back, shows a sale from another address (127.0.0.2) turned away
# by the allow-list and the payment journal, then stops both with SIGTERM. A private CUPS scheduler of
# the demo's own, on 127.0.0.1, holds the overlay and receipt printers. The IBM i stand-in
# (sim/host) plays the host: PadBridge registers with it over FTP at start-up (the demo prints
# the command line the host received), and in a second run in data-queue mode one request
# travels through its data queues. Last, RcptBridge fetches a receipt the host left in its
# receipt folder and prints it raw on the receipt queue, whose device is a socket the demo
# listens on; the demo shows the bytes the printer received. Every FTP conversation goes over
# TLS ([Transfer] Secure=1), with a host certificate from a CA the demo makes.
#   --keep        keep them running afterwards for your own requests (Ctrl-C stops them)
#   --port N      HTTP port (default 18080); the simulator takes N+1, the scheduler N+2, the
#                 host's port mapper N+3, its FTP server N+4, its control port N+5 and the
#                 receipt printer's socket N+6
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
ninja -C build padbridge pinpad-sim rcptbridge >/dev/null

sandbox=$(mktemp -d /tmp/padbridge-demo-XXXXXX)
mkdir -p "$sandbox/prog" "$sandbox/drive"
cp build/padbridge/padbridge build/padbridge/NOSIG.BMP build/rcptbridge/rcptbridge "$sandbox/prog/"
simport=$((port + 1))
cupsport=$((port + 2))
mapperport=$((port + 3))
ftpport=$((port + 4))
controlport=$((port + 5))
printerport=$((port + 6))
# The host's password is kept scrambled in the settings file.
pwd=$(/usr/bin/python3 -c 'import sys; p=sys.argv[1]; print("".join(chr((ord(c)+i+7)%256) for i,c in enumerate(p)))' SECRET1)
cat > "$sandbox/prog/QLMARK.INI" <<INI
[Connect]
demoPort=$port
[PadBridge]
TermID=DEMO01
Port=$simport
[Transfer]
RcptSig=1
Host=127.0.0.1
User=KESTRELO
PWD=$pwd
DataLib=ZIRUVUZ
DataQueue=PADQ
TransMode=0
PortMapperPort=$mapperport
FtpPort=$ftpport
Secure=1
CAFile=$sandbox/tls/ca.pem
[Receipt]
PrintIndex=1
INI

# Whatever has been started is stopped when the demo ends, also when a step on the way fails.
stop() {
  if [ -n "${pid:-}" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    wait "$pid" && echo "PadBridge stopped (exit 0); settings written back to $sandbox/prog/QLMARK.INI"
  fi
  if [ -n "${simpid:-}" ] && kill -0 "$simpid" 2>/dev/null; then
    kill -TERM "$simpid"
    wait "$simpid" || true
    echo "Pin pad simulator stopped; what it received is in $sandbox/pinpad-received.txt"
  fi
  if [ -n "${cupspid:-}" ] && kill -0 "$cupspid" 2>/dev/null; then
    kill -TERM "$cupspid"
    wait "$cupspid" || true
  fi
  if [ -n "${printerpid:-}" ] && kill -0 "$printerpid" 2>/dev/null; then
    kill -TERM "$printerpid"
    wait "$printerpid" 2>/dev/null || true
  fi
  if [ -n "${hostpid:-}" ] && kill -0 "$hostpid" 2>/dev/null; then
    kill -TERM "$hostpid"
    wait "$hostpid" || true
  fi
}
trap stop EXIT

# The host's FTP certificate, from a CA of the demo's own that the lane trusts ([Transfer] CAFile).
tls="$sandbox/tls"
mkdir -p "$tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -days 2 -subj "/CN=Demo CA" \
  -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -subj /CN=127.0.0.1 \
  -keyout "$tls/host.key" -out "$tls/host.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$tls/host.ext"
openssl x509 -req -in "$tls/host.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
  -days 2 -extfile "$tls/host.ext" -out "$tls/host.pem" 2>/dev/null
chmod 0600 "$tls/ca.key" "$tls/host.key"

# The host stand-in: FTP with remote commands (over TLS only), and the host servers with their
# data queues.
mkdir -p "$sandbox/host"
/usr/bin/python3 sim/host/ibmi_standin.py --state-dir "$sandbox/host" \
  --port-mapper-port "$mapperport" --ftp-port "$ftpport" --control-port "$controlport" \
  --ftp-tls-cert "$tls/host.pem" --ftp-tls-key "$tls/host.key" --ftp-tls-required \
  --user KESTRELO:SECRET1 > "$sandbox/host/ports.json" 2> "$sandbox/host/stderr.txt" < /dev/null &
hostpid=$!
for _ in $(seq 1 200); do
  [ -s "$sandbox/host/ports.json" ] && break
  kill -0 "$hostpid" 2>/dev/null || { echo "the host stand-in did not start:" >&2; cat "$sandbox/host/stderr.txt" >&2; exit 1; }
  sleep 0.05
done
echo "IBM i stand-in: port mapper 127.0.0.1:$mapperport, FTP with TLS 127.0.0.1:$ftpport"

# The demo's own print scheduler: the overlay and receipt pages are printed to files through
# its queues, and nothing reaches the machine's printing.
cups="$sandbox/cups"
mkdir -p "$cups/conf" "$cups/spool/tmp" "$cups/cache" "$cups/state" "$cups/logs"
chmod 0711 "$sandbox"
cat > "$cups/conf/cupsd.conf" <<CONF
LogLevel warn
Listen 127.0.0.1:$cupsport
Browsing No
WebInterface No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow 127.0.0.1
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
cat > "$cups/conf/cups-files.conf" <<CONF
ServerRoot $cups/conf
RequestRoot $cups/spool
TempDir $cups/spool/tmp
CacheDir $cups/cache
StateDir $cups/state
ErrorLog $cups/logs/error_log
AccessLog $cups/logs/access_log
PageLog $cups/logs/page_log
Printcap $cups/state/printcap
FileDevice Yes
CONF
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$cups/no-bus" /usr/sbin/cupsd -f -c "$cups/conf/cupsd.conf" \
  -s "$cups/conf/cups-files.conf" > "$cups/logs/stdout" 2>&1 &
cupspid=$!
export CUPS_SERVER="127.0.0.1:$cupsport"
for _ in $(seq 1 200); do
  lpstat -r 2>/dev/null | grep -q "is running" && break
  kill -0 "$cupspid" 2>/dev/null || { echo "the demo's cupsd did not start" >&2; exit 1; }
  sleep 0.05
done
# The receipt printer: a network printer the demo plays itself, keeping every byte it receives.
/usr/bin/python3 - "$printerport" "$sandbox/receipt-printer.bin" <<'PY' &
import socket, sys
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(4)
with open(sys.argv[2], "ab") as out:
    while True:
        connection, _ = listener.accept()
        while data := connection.recv(65536):
            out.write(data)
            out.flush()
        connection.close()
PY
printerpid=$!
lpadmin -h "$CUPS_SERVER" -p Overlay -E -v file:///dev/null -o media-default=na_letter_8.5x11in
lpadmin -h "$CUPS_SERVER" -p Receipt -E -v "socket://127.0.0.1:$printerport"
echo "Print queues on $CUPS_SERVER: Overlay (the overlay printer), Receipt (receipt printer 1)"
(cd "$sandbox/prog" && ./padbridge --printer-setup Overlay 2>/dev/null)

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
(cd "$sandbox/prog" && USERNAME=demo KESTRELON_DRIVE="$sandbox/drive" exec ./padbridge --headless \
  --bind 127.0.0.1) &
pid=$!

for _ in $(seq 1 200); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  kill -0 "$pid" 2>/dev/null || { echo "PadBridge did not start" >&2; exit 1; }
  sleep 0.05
done

# Start-up registered PadBridge with the host.
for _ in $(seq 1 100); do
  [ -s "$sandbox/host/rcmd.log" ] && break
  sleep 0.05
done
echo
echo "=== registration: the command line the host received over FTP"
sed 's/^/RCMD /' "$sandbox/host/rcmd.log" 2>/dev/null || echo "(none: see $sandbox/prog/*.log)"

for request in demo/requests/*.xml; do
  echo
  echo "=== $(basename "$request" .xml)"
  echo "--- request"
  cat "$request"
  echo "--- reply (signature objects cut short)"
  reply=$(curl -s -H 'Content-Type: text/xml; charset=utf-8' --data-binary @"$request" \
    "http://127.0.0.1:$port/")
  echo "$reply" | sed -E 's|<SigObject>([^<]{0,32})[^<]*</SigObject>|<SigObject>\1...</SigObject>|g'
  echo
  # Each signature file that came back: its type, size once decoded, and where it lies.
  { echo "$reply" | grep -o '<Signature><SignatureType>[A-Z]*</SignatureType><Path>[^<]*</Path><SigObject>[^<]*</SigObject>' || true; } |
    while read -r object; do
      type=$(echo "$object" | sed -E 's|.*<SignatureType>([A-Z]*)<.*|\1|')
      path=$(echo "$object" | sed -E 's|.*<Path>([^<]*)<.*|\1|')
      size=$(echo "$object" | sed -E 's|.*<SigObject>([^<]*)<.*|\1|' | base64 -d 2>/dev/null | wc -c)
      echo "signature file: $type, $size bytes, $path"
    done
done

# Only the host and this machine may send requests: another address is turned away unread.
echo
echo "=== a sale from 127.0.0.2, which is neither the host nor this machine's own address"
before=$(stat -c %s "$sandbox/pinpad-received.txt")
if curl -s -o /dev/null --interface 127.0.0.2 -H 'Content-Type: text/xml; charset=utf-8' \
    --data-binary @demo/requests/1-bank-card-sale.xml "http://127.0.0.1:$port/"; then
  echo "--- answered: the allow-list did not hold" >&2
  exit 1
fi
sleep 0.2
if [ "$(stat -c %s "$sandbox/pinpad-received.txt")" != "$before" ]; then
  echo "--- the pin pad received a record for it" >&2
  exit 1
fi
echo "--- refused: the connection was reset before a byte was read; the pin pad received nothing"
grep -h "Refused a connection" "$sandbox"/prog/*.log | tail -1 || true

# Every exchange that moved money is in the payment journal, written before its record left.
echo
echo "=== the payment journal (padbridge --journal), newest first"
(cd "$sandbox/prog" && USERNAME=demo KESTRELON_DRIVE="$sandbox/drive" ./padbridge --journal)

# A second run, taking its requests from the host's data queues instead of HTTP.
if ((! keep)); then
  kill -TERM "$pid"
  wait "$pid" && echo "PadBridge stopped (exit 0)"
  echo
  echo "=== data-queue mode: TransMode=1, request queue PADQ, reply queue PADQO in ZIRUVUZ"
  sed -i 's/^TransMode=0/TransMode=1/' "$sandbox/prog/QLMARK.INI"
  : > "$sandbox/host/rcmd.log"
  (cd "$sandbox/prog" && USERNAME=demo KESTRELON_DRIVE="$sandbox/drive" exec ./padbridge --headless \
    --bind 127.0.0.1) &
  pid=$!
  /usr/bin/python3 sim/host/hostapp.py --control "$controlport" --wait-queues ZIRUVUZ/PADQ,ZIRUVUZ/PADQO \
    || { echo "PadBridge did not open its data queues" >&2; exit 1; }
  echo "registration: $(sed 's/^/RCMD /' "$sandbox/host/rcmd.log")"
  echo "--- request (written into PADQ as host text)"
  cat demo/requests/4-gift-balance.xml
  echo "--- reply (read from PADQO)"
  /usr/bin/python3 sim/host/hostapp.py --control "$controlport" --library ZIRUVUZ --queue PADQ \
    --request demo/requests/4-gift-balance.xml

  # RcptBridge shares the settings file: the same host and log-on, and [Receipt] PrintIndex=1,
  # the Receipt queue.
  receipt="$sandbox/host/ftproot/Kestrelon/ProdData/Receipt/R0001.rcp"
  echo
  echo "=== RcptBridge: print mode, the receipt the host left as /Kestrelon/ProdData/Receipt/R0001.rcp"
  (cd "$sandbox/prog" && USERNAME=demo KESTRELON_DRIVE="$sandbox/drive" ./rcptbridge --headless \
    /Kestrelon/ProdData/Receipt/R0001.rcp) 2>&1 | grep -v '^rcptbridge: \[' || true
  for _ in $(seq 1 200); do
    [ "$(stat -c %s "$sandbox/receipt-printer.bin" 2>/dev/null || echo 0)" -ge "$(stat -c %s "$receipt")" ] && break
    sleep 0.05
  done
  echo "--- what the receipt printer received ($(stat -c %s "$sandbox/receipt-printer.bin") bytes; cat -v shows control bytes)"
  cat -v "$sandbox/receipt-printer.bin"
  echo
  if cmp -s "$receipt" "$sandbox/receipt-printer.bin"; then
    echo "--- the same bytes as the host's file"
  else
    echo "--- NOT the same bytes as the host's file" >&2
    exit 1
  fi
fi

echo
if ((keep)); then
  echo "PadBridge is listening on http://127.0.0.1:$port/ - send SOAP requests as the body of a POST."
  echo "The pin pad simulator answers on 127.0.0.1:$simport. Press Ctrl-C to stop both."
  trap 'stop; exit 0' INT TERM
  wait "$pid"
fi
