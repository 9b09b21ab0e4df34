#!/usr/bin/env bash
# Builds the Debian package from a build folder (default build-release), inspects it (with
# lintian among the rest), installs it on this machine, checks that the service's account can
# write nothing among the programs, runs PadBridge the way its service does, runs an update
# the way kestrelon-update.service does against the host stand-in, upgrades it over the
# layout of an older package and over changed settings, removes it and purges it, checking
# each step. Needs root: it installs the package for real, so it refuses to run where the
# package is installed already.
#   scripts/package-test.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${1:-build-release}"
[[ "$build" = /* ]] || build="$root/$build"

package=kestrelon-bridge
program_dir=/opt/kestrelon
state_dir=/var/lib/kestrelon
unit_dir=/lib/systemd/system
unit_file=$unit_dir/padbridge.service
update_unit=$unit_dir/kestrelon-update.service
timer_unit=$unit_dir/kestrelon-update.timer
wants_link=/etc/systemd/system/multi-user.target.wants/padbridge.service
timer_link=/etc/systemd/system/timers.target.wants/kestrelon-update.timer
keys_dir=/etc/kestrelon/update-keys
# What systemd-analyze security said of padbridge.service before its folders were split.
max_exposure=1.9

ok() { echo "ok: $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
# check DESCRIPTION COMMAND...: runs the command, which must succeed.
check() {
  local what="$1"
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}
not() { ! "$@"; }
quietly() { "$@" >/dev/null 2>&1; }
account_exists() { getent passwd kestrelon >/dev/null; }
owner_of() { stat -c %U:%G "$1"; }
mode_of() { stat -c %a "$1"; }
installed() { dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; }
# Whether dpkg still has anything of the package (installed, or removed with its
# configuration left).
known() {
  local state
  state=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != not-installed ]
}

[ "$(id -u)" -eq 0 ] || fail "the package test installs a package: run it as root"
# Two runs at once (two checkouts on one machine) would install over each other.
exec 9>/run/lock/kestrelon-package-test.lock
flock -w 900 9 || fail "another package test has held the machine for 15 minutes"
if known; then
  fail "$package is on this machine already; the test installs and purges it: purge it first (apt-get purge -y $package)"
fi

work=$(mktemp -d /tmp/package-test-XXXXXX)
pids=()
run_dir=""
made_keys=()  # the update key file the test installs, and the folders it had to make for it
user_before=unknown
cleanup() {
  local pid path
  exec 7>&- 2>/dev/null || true  # the host stand-in ends with its standard input
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ -n "$run_dir" ] && rm -rf "$run_dir"
  for path in "${made_keys[@]}"; do
    if [ -d "$path" ]; then rmdir "$path" 2>/dev/null || true; else rm -f "$path"; fi
  done
  # Whatever happened, the machine is left without the package.
  if known; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$package" >/dev/null 2>&1 || true
  fi
  # An account the test's installation made goes with it.
  if [ "$user_before" = no ] && account_exists; then
    deluser --system --quiet kestrelon >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "-- building the package from $build"
[ -f "$build/CMakeCache.txt" ] || fail "$build is not a configured build folder"
# Configured again with its own settings, so that it has the install rules whenever it was
# first configured.
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target kestrelon_installed_programs >/dev/null
rm -rf "$build/package"
cpack --config "$build/CPackConfig.cmake" -B "$build/package" >"$work/cpack.txt" 2>&1 ||
  { cat "$work/cpack.txt" >&2; fail "cpack"; }
built_version=$("$build/padbridge/padbridge" --version)
deb="$build/package/${package}_${built_version}_$(dpkg --print-architecture).deb"
check "the package is $(basename "$deb"), named after the version padbridge carries" test -f "$deb"
echo "   size: $(stat -c %s "$deb") bytes"

echo "-- control data"
field() { dpkg-deb -f "$deb" "$1"; }
check "Package: $(field Package)" test "$(field Package)" = "$package"
check "Version: $(field Version), the program version" test "$(field Version)" = "$built_version"
depends=$(field Depends)
echo "   Depends: $depends"
for dep in adduser fonts-liberation libqt6gui6 libqt6widgets6 libqt6network6 libcups2 libcurl4 libpugixml1v5; do
  check "depends on $dep" grep -Eq "(^|, )$dep( |,|$)" <<<"$depends"
done

echo "-- lintian"
command -v lintian >/dev/null || fail "lintian is not installed: bash scripts/setup.sh installs it"
# Errors fail the package; warnings are printed, to be fixed or overridden with a reason.
lintian --display-info --show-overrides --fail-on none "$deb" >"$work/lintian.txt" 2>&1 ||
  { cat "$work/lintian.txt" >&2; fail "lintian could not check $deb"; }
grep -v -e '^N:' -e 'running with root privileges' "$work/lintian.txt" | sed 's/^/   /' || true
tally() { grep -c "^$1:" "$work/lintian.txt" || true; }
check "lintian finds no error ($(tally E) errors, $(tally W) warnings, $(tally I) notes, $(tally O) overridden)" \
  test "$(tally E)" -eq 0
check "the maintainer is a name and an address ($(field Maintainer))" \
  grep -qE '^[^<>]+ <[^<>@ ]+@[^<>@ ]+\.[^<>@ ]+>$' <<<"$(field Maintainer)"

echo "-- file list"
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' >"$work/files.txt"
expect_entry() {
  local mode="$1" path="$2"
  check "$mode root/root .$path" grep -qxF -e "$mode root/root .$path" "$work/files.txt"
}
expect_entry drwxr-xr-x "$program_dir/"
expect_entry -rwxr-xr-x "$program_dir/padbridge"
expect_entry -rwxr-xr-x "$program_dir/rcptbridge"
[ -x "$build/swupdate/swupdate" ] || fail "swupdate is not built in $build: the update unit needs it"
expect_entry -rwxr-xr-x "$program_dir/swupdate"
expect_entry -rwxr-xr-x "$program_dir/kestrelon-update"
expect_entry -rw-r--r-- "$program_dir/NOSIG.BMP"
expect_entry -rw-r--r-- "$program_dir/QLMARK.INI.sample"
for unit in "$unit_file" "$update_unit" "$timer_unit"; do
  expect_entry -rw-r--r-- "$unit"
done
expect_entry -rw-r--r-- /usr/share/doc/$package/copyright
expect_entry -rw-r--r-- /usr/share/doc/$package/changelog.gz
expect_entry -rw-r--r-- /usr/share/lintian/overrides/$package
expect_entry -rw-r--r-- /usr/share/applications/kestrelon-padbridge.desktop
expect_entry -rw-r--r-- /usr/share/applications/kestrelon-rcptbridge.desktop
expect_entry -rw-r--r-- /usr/share/kestrelon/autostart/kestrelon-padbridge-tray.desktop
check "QLMARK.INI itself is not in the package, so no upgrade can replace it" \
  not grep -qi "$program_dir/QLMARK.INI\$" "$work/files.txt"

echo "-- maintainer scripts"
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  check "$script is there, executable, and parses" \
    bash -c "[ -x '$work/control/$script' ] && sh -n '$work/control/$script'"
done
if command -v shellcheck >/dev/null; then
  check "shellcheck finds nothing in them" shellcheck -s sh "$work/control/postinst" \
    "$work/control/prerm" "$work/control/postrm"
fi

mkdir "$work/tree"
dpkg-deb -x "$deb" "$work/tree"
newest=$(gzip -dc "$work/tree/usr/share/doc/$package/changelog.gz" | head -n 1)
check "the changelog's newest entry is this version: $newest" \
  grep -qF "$package ($built_version) " <<<"$newest"
check "every override in the lintian overrides file has its reason" \
  awk '/^#/ { why = 1; next } /^$/ { why = 0; next } !why { exit 1 }' \
  "$work/tree/usr/share/lintian/overrides/$package"
if command -v desktop-file-validate >/dev/null; then
  for entry in "$work"/tree/usr/share/applications/*.desktop \
    "$work"/tree/usr/share/kestrelon/autostart/*.desktop; do
    check "desktop-file-validate: $(basename "$entry")" desktop-file-validate "$entry"
  done
else
  echo "skip: desktop-file-validate is not installed; the desktop entries are not validated"
fi
for entry in "$work"/tree/usr/share/applications/*.desktop \
  "$work"/tree/usr/share/kestrelon/autostart/*.desktop; do
  read -r -a exec_words <<<"$(sed -n 's/^Exec=//p' "$entry")"
  # env and its assignments first: the data folder is named there.
  command_at=0
  if [ "${exec_words[0]}" = env ]; then
    command_at=1
    while [[ "${exec_words[$command_at]}" == *=* ]]; do command_at=$((command_at + 1)); done
  fi
  check "$(basename "$entry") starts ${exec_words[$command_at]}, which the package holds" \
    test -x "$work/tree${exec_words[$command_at]}"
  check "$(basename "$entry") names the data folder $state_dir" \
    grep -qxF "Exec=env KESTRELON_DATA=$state_dir ${exec_words[$command_at]}" "$entry"
done

echo "-- install"
user_before=no
account_exists && user_before=yes
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$work/install.txt" 2>&1 ||
  { cat "$work/install.txt" >&2; fail "apt-get install $deb"; }
check "apt-get install: $package is installed" installed
check "the kestrelon account exists ($([ $user_before = yes ] && echo "from an earlier install" || echo "made by the package"))" \
  account_exists
uid=$(id -u kestrelon)
check "kestrelon is a system account (uid $uid)" test "$uid" -lt 1000
# The programs are root's and nobody else may write them or their folder, whatever an
# earlier package or updater left there.
programs_are_roots() {
  local path bad=""
  while read -r path; do
    if [ "$(owner_of "$path")" != root:root ] || [ $(( 0$(mode_of "$path") & 022 )) -ne 0 ]; then
      bad="$bad $path($(owner_of "$path") $(mode_of "$path"))"
    fi
  done < <(find "$program_dir")
  [ -z "$bad" ] || { echo "   not root's alone:$bad" >&2; return 1; }
}
# What kestrelon could write in the program folder, tried as kestrelon; nothing is the answer.
kestrelon_can_write_nothing_there() {
  local writable
  writable=$(runuser -u kestrelon -- find "$program_dir" -writable 2>&1)
  [ -z "$writable" ] || { echo "   kestrelon may write: $writable" >&2; return 1; }
  ! runuser -u kestrelon -- touch "$program_dir/x" 2>/dev/null &&
    ! runuser -u kestrelon -- cp /bin/true "$program_dir/padbridge" 2>/dev/null &&
    ! runuser -u kestrelon -- mv "$program_dir/padbridge" "$program_dir/moved" 2>/dev/null &&
    test ! -e "$program_dir/x" && cmp -s "$program_dir/padbridge" "$1"
}
check "$program_dir and everything in it is root's, writable by root alone" programs_are_roots
check "kestrelon can create, overwrite, move or otherwise write nothing under $program_dir" \
  kestrelon_can_write_nothing_there "$work/tree$program_dir/padbridge"
ini="$state_dir/QLMARK.INI"
check "QLMARK.INI was made from the sample in $state_dir" cmp -s "$ini" "$program_dir/QLMARK.INI.sample"
check "QLMARK.INI is kestrelon's alone ($(owner_of "$ini"), $(mode_of "$ini"))" \
  test "$(owner_of "$ini") $(mode_of "$ini")" = "kestrelon:kestrelon 600"
check "there is no QLMARK.INI in $program_dir" test ! -e "$program_dir/QLMARK.INI"
check "$state_dir is kestrelon's alone ($(owner_of $state_dir), $(mode_of $state_dir))" \
  test "$(owner_of $state_dir) $(mode_of $state_dir)" = "kestrelon:kestrelon 700"
check "the service is enabled ($wants_link)" test -L "$wants_link"
check "the update timer is enabled ($timer_link)" test -L "$timer_link"

echo "-- installed programs"
version=$($program_dir/padbridge --version)
check "$program_dir/padbridge --version prints $version" test "$version" = "$(field Version)"
rcpt_version=$($program_dir/rcptbridge --version)
check "$program_dir/rcptbridge --version prints $rcpt_version" \
  test "$rcpt_version" = "$("$build/rcptbridge/rcptbridge" --version)"
if [ -x "$program_dir/swupdate" ]; then
  upd_version=$($program_dir/swupdate --version)
  check "$program_dir/swupdate --version prints $upd_version" \
    test "$upd_version" = "$("$build/swupdate/swupdate" --version)"
fi

echo "-- units"
command -v systemd-analyze >/dev/null ||
  fail "systemd-analyze is not installed: bash scripts/setup.sh installs it (package systemd)"
for unit in "$unit_file" "$update_unit" "$timer_unit"; do
  check "systemd-analyze verify $(basename "$unit")" systemd-analyze verify "$unit"
done
exposure=$(systemd-analyze security --offline=true "$unit_file" 2>/dev/null |
  sed -n 's/.*Overall exposure level for padbridge.service: \([0-9.]*\).*/\1/p')
check "systemd-analyze security rates padbridge.service ${exposure:-(no rating)}, at most $max_exposure" \
  awk -v e="${exposure:-99}" -v max="$max_exposure" 'BEGIN { exit !(e <= max) }'
unit_value() { sed -n "s/^$2=//p" "$1"; }
check "padbridge.service may write $state_dir only (no ReadWritePaths, StateDirectory=kestrelon)" \
  test -z "$(unit_value "$unit_file" ReadWritePaths)" -a "$(unit_value "$unit_file" StateDirectory)" = kestrelon
check "kestrelon-update.service runs only with a key in $keys_dir" \
  test "$(unit_value "$update_unit" ConditionDirectoryNotEmpty)" = "$keys_dir"
check "the timer starts it daily at a random delay, and after a missed night" \
  test -n "$(unit_value "$timer_unit" OnCalendar)" -a -n "$(unit_value "$timer_unit" RandomizedDelaySec)" \
  -a "$(unit_value "$timer_unit" Persistent)" = true

echo "-- PadBridge run as its service runs it"
# systemd may not be running here, so the unit's own lines are carried out by hand: its
# account with only the capability it grants, its working folder, its environment and its
# command, with --bind 127.0.0.1 added so that nothing listens beyond this machine.
svc_user=$(unit_value "$unit_file" User)
svc_dir=$(unit_value "$unit_file" WorkingDirectory)
svc_caps=$(unit_value "$unit_file" AmbientCapabilities)
read -r -a svc_command <<<"$(unit_value "$unit_file" ExecStart)"
check "the unit runs ${svc_command[*]} as $svc_user in $svc_dir" \
  test "$svc_user" = kestrelon -a "$svc_dir" = "$state_dir" -a "${svc_command[0]}" = "$program_dir/padbridge"
check "the unit grants $svc_caps only" test "$svc_caps" = CAP_NET_BIND_SERVICE
svc_env=(HOME="$state_dir" USER="$svc_user" LOGNAME="$svc_user" PATH=/usr/sbin:/usr/bin:/sbin:/bin)
while read -r assignment; do
  [ -n "$assignment" ] && svc_env+=("$assignment")
done < <(unit_value "$unit_file" Environment)
runtime=$(unit_value "$unit_file" RuntimeDirectory)
if [ -n "$runtime" ]; then
  run_dir="/run/$runtime"
  install -d -o "$svc_user" -g "$svc_user" -m 0700 "$run_dir"
fi
drive=$(printf '%s\n' "${svc_env[@]}" | sed -n 's/^KESTRELON_DRIVE=//p')
check "the unit sets KESTRELON_DRIVE under $state_dir ($drive)" test "${drive#"$state_dir"/}" != "$drive"
check "the unit names the data folder: KESTRELON_DATA=$state_dir" \
  grep -qxF "KESTRELON_DATA=$state_dir" < <(printf '%s\n' "${svc_env[@]}")
find "$program_dir" -printf '%p %s %T@\n' | sort >"$work/programs.before"
# A command with this in front runs as the unit runs its command, in the same process, so
# that $! is the program itself.
# shellcheck disable=SC2054,SC2016  # the commas are setpriv's; $1 is the inner shell's
as_service=(setpriv --reuid="$svc_user" --regid="$svc_user" --init-groups
  --inh-caps=-all,+net_bind_service --ambient-caps=-all,+net_bind_service
  --bounding-set=-all,+net_bind_service --no-new-privs -- env -i "${svc_env[@]}"
  /bin/sh -c 'umask 077 && cd "$1" && shift && exec "$@"' sh "$svc_dir")
without_caps() {
  setpriv --reuid="$svc_user" --regid="$svc_user" --init-groups -- "$@"
}
free_port() {  # first free port on 127.0.0.1 from a random start in [$1, $2]
  /usr/bin/python3 - "$1" "$2" <<'PY'
import random, socket, sys
low, high = int(sys.argv[1]), int(sys.argv[2])
ports = list(range(low, high + 1))
start = random.randrange(len(ports))
for port in ports[start:] + ports[:start]:
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
PY
}

# A port below 1024, as the host's default 80 is: the account can bind it only with the
# unit's capability.
http_port=$(free_port 600 999)
[ -n "$http_port" ] || fail "no free port below 1024 on 127.0.0.1"
if without_caps /usr/bin/python3 -c "import socket; socket.socket().bind(('127.0.0.1', $http_port))" 2>/dev/null; then
  echo "note: this machine lets any account bind port $http_port, so binding it proves nothing about the capability"
else
  ok "without the unit's capability kestrelon cannot bind port $http_port"
fi
sim_port=$(free_port 20000 29999)
sed -i -e "s/^kestrelonPort=.*/kestrelonPort=$http_port/" -e "s/^Port=3858$/Port=$sim_port/" \
  -e "s/^TermID=$/TermID=DEMO01/" "$ini"

sim="$build/sim/pinpad/pinpad-sim"
if [ -x "$sim" ]; then
  outdir="$drive/MerchantConnectMulti/OUT"
  "${as_service[@]}" mkdir -p "$outdir"
  "${as_service[@]}" "$sim" --port "$sim_port" --output-dir "$outdir/" >"$work/sim.txt" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 200); do
    grep -q listening "$work/sim.txt" && break
    kill -0 "${pids[-1]}" 2>/dev/null || { cat "$work/sim.txt" >&2; fail "the pin pad simulator did not start"; }
    sleep 0.05
  done
fi

"${as_service[@]}" "${svc_command[@]}" --bind 127.0.0.1 >"$work/padbridge.txt" 2>&1 &
pids+=($!)
padbridge_pid=${pids[-1]}
for _ in $(seq 1 300); do
  curl -s -o /dev/null "http://127.0.0.1:$http_port/" && break
  kill -0 "$padbridge_pid" 2>/dev/null || { cat "$work/padbridge.txt" >&2; fail "PadBridge did not start"; }
  sleep 0.05
done
check "PadBridge listens on 127.0.0.1:$http_port as kestrelon" \
  curl -s -o /dev/null "http://127.0.0.1:$http_port/"
check "its process runs as kestrelon" test "$(stat -c %U "/proc/$padbridge_pid")" = kestrelon

if [ -x "$sim" ]; then
  # A signature needs the offscreen platform, the JPEG writer, a font for its footer and the
  # drive folder: the installed program finds them as the service's account.
  request=demo/requests/5-signature.xml
  signature_id=$(sed -n 's|.*<SignatureID>\([^<]*\)</SignatureID>.*|\1|p' "$request")
  reply=$(curl -s --max-time 60 -H 'Content-Type: text/xml; charset=utf-8' \
    --data-binary @"$request" "http://127.0.0.1:$http_port/")
  for type in BMP JPG; do
    object=$(grep -o "<SignatureType>$type</SignatureType><Path>[^<]*</Path><SigObject>[^<]*</SigObject>" <<<"$reply" || true)
    path=$(sed -E 's|.*<Path>([^<]*)<.*|\1|' <<<"$object")
    sed -E 's|.*<SigObject>([^<]*)<.*|\1|' <<<"$object" | base64 -d >"$work/signature.$type" 2>/dev/null || true
    bytes=$(stat -c %s "$work/signature.$type")
    name=$(basename "${path:-/}")
    check "a signature request's reply carries the captured $type ($bytes bytes, ${path:-no path})" \
      test "$bytes" -gt 0 -a "${name,,}" = "${signature_id,,}.${type,,}"
  done
  # Same size as the placeholder (the pin pad's bitmaps are as large), but stamped.
  check "the BMP is not the placeholder NOSIG.BMP" not cmp -s "$work/signature.BMP" "$program_dir/NOSIG.BMP"
else
  echo "skip: $sim is not built; no signature is made (only the listener is checked)"
  reply=$(curl -s --max-time 60 --data-binary '<x/>' "http://127.0.0.1:$http_port/")
  check "a request gets a SOAP reply" grep -q "Envelope" <<<"$reply"
fi

kill -TERM "$padbridge_pid"
status=0
wait "$padbridge_pid" || status=$?
check "SIGTERM ends PadBridge with status 0" test "$status" -eq 0
log=$(find "$state_dir" -maxdepth 1 -name "[0-9]*.log" | head -n 1)
check "its daily log is in $state_dir, kestrelon's alone (${log:-none})" \
  test -n "$log" -a "$(owner_of "${log:-/}") $(mode_of "${log:-/}")" = "kestrelon:kestrelon 600"
for f in payments.db journal.secret; do
  check "its $f is in $state_dir, kestrelon's alone" \
    test "$(owner_of "$state_dir/$f") $(mode_of "$state_dir/$f")" = "kestrelon:kestrelon 600"
done
check "the drive folder $drive is kestrelon's" test "$(owner_of "$drive")" = kestrelon:kestrelon
find "$program_dir" -printf '%p %s %T@\n' | sort >"$work/programs.after"
check "the service wrote nothing in $program_dir" cmp -s "$work/programs.before" "$work/programs.after"

echo "-- an update through kestrelon-update.service"
# The host stand-in plays the update host; it ends when this script closes its standard input.
mkfifo "$work/host.stdin"
/usr/bin/python3 sim/host/ibmi_standin.py --state-dir "$work/host" --port-mapper-port 0 \
  --ftp-port 0 --control-port 0 <"$work/host.stdin" >"$work/host.ports" 2>"$work/host.err" &
pids+=($!)
exec 7>"$work/host.stdin"
for _ in $(seq 1 200); do
  [ -s "$work/host.ports" ] && break
  kill -0 "${pids[-1]}" 2>/dev/null || { cat "$work/host.err" >&2; fail "the host stand-in did not start"; }
  sleep 0.05
done
ftp_port=$(sed -n 's/.*"ftp": \([0-9]*\).*/\1/p' "$work/host.ports")
[ -n "$ftp_port" ] || fail "the host stand-in gave no FTP port"
published="$work/host/ftproot/QIBM/ProdData/HTTP/Public/HTTPSVR/HTML"
[ -d "$published" ] || fail "the host stand-in has no update folder"

# The publisher's key pair and another one, made now: no private key is ever kept.
for key in update other; do
  openssl genpkey -algorithm ed25519 -out "$work/$key-key.pem" 2>/dev/null
  openssl pkey -in "$work/$key-key.pem" -pubout -out "$work/$key-key.pub.pem"
done
for folder in /etc/kestrelon "$keys_dir"; do
  if [ ! -d "$folder" ]; then
    install -d -m 0755 "$folder"
    made_keys=("$folder" "${made_keys[@]}")
  fi
done
key_file="$keys_dir/package-test-$$.pem"
install -m 0644 "$work/update-key.pub.pem" "$key_file"
made_keys=("$key_file" "${made_keys[@]}")

# The service's own settings name the update host, and, as a compromised service could, a
# keys folder of its account's with a key of its own.
install -d -o kestrelon -g kestrelon -m 0700 "$state_dir/keys"
install -o kestrelon -g kestrelon -m 0600 "$work/other-key.pub.pem" "$state_dir/keys/"
sed -i -e '/^\[Update\]/,/^\[/ { s/^;Host=$/Host=127.0.0.1/; s/^Port=21$/Port='"$ftp_port"'/;' \
  -e 's|^;KeysDir=.*|KeysDir='"$state_dir"'/keys| }' "$ini"
check "the settings name the update host and a keys folder of kestrelon's" \
  grep -qx "KeysDir=$state_dir/keys" "$ini"

# A newer program: this one with bytes of its own added, which still runs.
newer="${built_version%.*}.$((${built_version##*.} + 1))"
cp "$program_dir/padbridge" "$work/new-padbridge"
printf 'package-test update %s\n' "$$" >>"$work/new-padbridge"
cp "$work/new-padbridge" "$published/padbridge"
echo "$newer" >"$published/padbridge.txt"
rm -f "$published/padbridge.sig" "$published/padbridge.sha256"

# Runs kestrelon-update.service: by systemd where it runs; else its command the way the unit
# runs it: as root, with the unit's environment and cache folder, and nothing else.
run_update_unit() {
  if [ -d /run/systemd/system ]; then
    local status=0
    systemctl daemon-reload
    systemctl start kestrelon-update.service >"$work/update.txt" 2>&1 || status=$?
    journalctl -u kestrelon-update.service --no-pager -n 40 >>"$work/update.txt" 2>&1 || true
    systemctl reset-failed kestrelon-update.service >/dev/null 2>&1 || true
    return "$status"
  fi
  local env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin) line cache command
  while read -r line; do
    [ -n "$line" ] && env+=("$line")
  done < <(unit_value "$update_unit" Environment)
  cache=$(unit_value "$update_unit" CacheDirectory)
  [ -z "$cache" ] || install -d -m "$(unit_value "$update_unit" CacheDirectoryMode)" "/var/cache/$cache"
  read -r -a command <<<"$(unit_value "$update_unit" ExecStart)"
  # shellcheck disable=SC2016  # $@ is the inner shell's
  env -i "${env[@]}" /bin/sh -c 'umask 022 && cd / && exec "$@"' sh "${command[@]}" \
    >"$work/update.txt" 2>&1
}
padbridge_id() { systemctl show -p InvocationID --value padbridge.service 2>/dev/null || true; }

# Each refusal leaves the package's program in place and fails the unit. The last one: a file
# in the keys folder that holds no key must not let an unsigned program in.
for refusal in "signed by kestrelon's own key, which its settings name" "not signed" \
  "not signed, with no usable key in $keys_dir"; do
  case "$refusal" in
    signed*)
      openssl pkeyutl -sign -rawin -inkey "$work/other-key.pem" -in "$published/padbridge" \
        -out "$published/padbridge.sig"
      ;;
    "not signed") rm -f "$published/padbridge.sig" ;;
    *) echo "not a key" >"$key_file" ;;
  esac
  status=0
  run_update_unit || status=$?
  install -m 0644 "$work/update-key.pub.pem" "$key_file"
  sed 's/^/   /' "$work/update.txt" | grep -iE "refus|not installed|not valid|signed|unchanged" || true
  check "an update $refusal is refused (status $status) and padbridge stays as packaged" \
    test "$status" -ne 0 -a "$(cmp -s "$program_dir/padbridge" "$work/tree$program_dir/padbridge" && echo same)" = same
done

openssl pkeyutl -sign -rawin -inkey "$work/update-key.pem" -in "$published/padbridge" \
  -out "$published/padbridge.sig"
service_before=$(padbridge_id)
status=0
run_update_unit || status=$?
sed 's/^/   /' "$work/update.txt" | tail -n 6
check "an update signed by the key in $keys_dir is installed (status $status)" \
  test "$status" -eq 0
check "/opt/kestrelon/padbridge is the published program" cmp -s "$program_dir/padbridge" "$work/new-padbridge"
check "the packaged one is kept as padbridge.old" \
  cmp -s "$program_dir/padbridge.old" "$work/tree$program_dir/padbridge"
check "the new program runs: $("$program_dir/padbridge" --version)" quietly "$program_dir/padbridge" --version
check "the unit says the program changed" grep -q "padbridge $built_version is replaced" "$work/update.txt"
if [ -d /run/systemd/system ] && [ -n "$service_before" ]; then
  check "padbridge.service was restarted" test "$(padbridge_id)" != "$service_before"
else
  check "without a running systemd the unit says the service is not restarted" \
    grep -q "padbridge.service is not restarted" "$work/update.txt"
fi
check "after the update $program_dir is still root's alone" programs_are_roots
check "and kestrelon can still write nothing there" \
  kestrelon_can_write_nothing_there "$work/new-padbridge"

echo "-- upgrade over an older package's layout"
# An older package kept what PadBridge wrote beside the programs and gave the folder and the
# programs to kestrelon: its files are put back there as that package left them.
printf '\n[PackageTest]\nOldLayout=%s\n' "old-$$-$RANDOM" >>"$ini"
printf 'printer setup of %s\n' "$$" >"$state_dir/PrinterSetup.cfg"
chown kestrelon:kestrelon "$state_dir/PrinterSetup.cfg"
old_layout=(QLMARK.INI PrinterSetup.cfg journal.secret "$(basename "$log")")
for f in "$state_dir"/payments.db*; do old_layout+=("$(basename "$f")"); done
for f in "${old_layout[@]}"; do
  mv "$state_dir/$f" "$program_dir/$f"
  cp -p "$program_dir/$f" "$work/old-$f"
done
chown -R kestrelon:kestrelon "$program_dir"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall "$deb" >"$work/migrate.txt" 2>&1 ||
  { cat "$work/migrate.txt" >&2; fail "apt-get install --reinstall $deb over the older layout"; }
grep "moved from" "$work/migrate.txt" | sed 's/^/   /' || true
for f in "${old_layout[@]}"; do
  check "$f moved to $state_dir unchanged, kestrelon's alone, and is gone from $program_dir" \
    test "$(cmp -s "$state_dir/$f" "$work/old-$f" && echo same) $(owner_of "$state_dir/$f") $(mode_of "$state_dir/$f")" \
    = "same kestrelon:kestrelon 600" -a ! -e "$program_dir/$f"
done
check "the programs are root's again" programs_are_roots
check "and kestrelon can write nothing there" \
  kestrelon_can_write_nothing_there "$work/tree$program_dir/padbridge"

echo "-- upgrade over changed settings"
marker="package-test-$$-$RANDOM"
printf '\n[PackageTest]\nMarker=%s\n' "$marker" >>"$ini"
cp -p "$ini" "$work/QLMARK.INI.before"
# The operator's choice to run PadBridge some other way must outlive an upgrade.
systemctl disable padbridge.service >/dev/null 2>&1 || deb-systemd-helper disable padbridge.service
check "the service can be disabled" test ! -e "$wants_link"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall "$deb" >"$work/reinstall.txt" 2>&1 ||
  { cat "$work/reinstall.txt" >&2; fail "apt-get install --reinstall $deb"; }
check "after the upgrade QLMARK.INI is unchanged, the operator's marker included" \
  cmp -s "$ini" "$work/QLMARK.INI.before"
check "and keeps its owner and mode" \
  test "$(owner_of "$ini") $(mode_of "$ini")" = "kestrelon:kestrelon 600"
check "the disabled service stays disabled" test ! -e "$wants_link"

echo "-- remove"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq "$package" >"$work/remove.txt" 2>&1 ||
  { cat "$work/remove.txt" >&2; fail "apt-get remove"; }
check "apt-get remove: $package is no longer installed" not installed
for gone in "$program_dir/padbridge" "$program_dir/rcptbridge" "$program_dir/swupdate" \
  "$program_dir/kestrelon-update" "$program_dir/NOSIG.BMP" "$unit_file" "$update_unit" \
  "$timer_unit" /usr/share/applications/kestrelon-padbridge.desktop; do
  check "$gone is gone" test ! -e "$gone"
done
check "QLMARK.INI stays, as the operator left it" cmp -s "$ini" "$work/QLMARK.INI.before"
check "the daily log stays" test -f "$log"
check "the drive folder stays" test -d "$drive"

echo "-- purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$package" >"$work/purge.txt" 2>&1 ||
  { cat "$work/purge.txt" >&2; fail "apt-get purge"; }
check "apt-get purge: dpkg no longer knows $package" not known
check "$program_dir is gone" test ! -e "$program_dir"
check "$state_dir is gone" test ! -e "$state_dir"
check "no link enables or masks the service, the update service or its timer" \
  test ! -L "$wants_link" -a ! -L "$timer_link" -a ! -L /etc/systemd/system/padbridge.service \
  -a ! -L /etc/systemd/system/kestrelon-update.service -a ! -L /etc/systemd/system/kestrelon-update.timer
check "the update unit's cache is gone" test ! -e /var/cache/kestrelon-update
check "the update keys stay, the administrator's" test -f "$key_file"
check "the kestrelon account is kept" account_exists

echo "package test passed: $(basename "$deb"), $(stat -c %s "$deb") bytes"
