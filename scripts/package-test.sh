#!/usr/bin/env bash
# Builds the Debian package from a build folder (default build-release), inspects it,
# installs it on this machine, runs PadBridge the way its service does, upgrades it over
# changed settings, removes it and purges it, checking each step. Needs root: it installs
# the package for real, so it refuses to run where the package is installed already.
#   scripts/package-test.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${1:-build-release}"
[[ "$build" = /* ]] || build="$root/$build"

package=kestrelon-bridge
program_dir=/opt/kestrelon
state_dir=/var/lib/kestrelon
unit_file=/lib/systemd/system/padbridge.service
wants_link=/etc/systemd/system/multi-user.target.wants/padbridge.service

ok() { echo "ok: $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
# check DESCRIPTION COMMAND...: runs the command, which must succeed.
check() {
  local what="$1"
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}
not() { ! "$@"; }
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
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ -n "$run_dir" ] && rm -rf "$run_dir"
  # Whatever happened, the machine is left without the package.
  if known; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$package" >/dev/null 2>&1 || true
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

echo "-- file list"
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' >"$work/files.txt"
expect_entry() {
  local mode="$1" path="$2"
  check "$mode root/root .$path" grep -qxF -e "$mode root/root .$path" "$work/files.txt"
}
expect_entry drwxr-xr-x "$program_dir/"
expect_entry -rwxr-xr-x "$program_dir/padbridge"
expect_entry -rwxr-xr-x "$program_dir/rcptbridge"
if [ -x "$build/swupdate/swupdate" ]; then
  expect_entry -rwxr-xr-x "$program_dir/swupdate"
else
  echo "   (swupdate is not built here: not expected in the package)"
fi
expect_entry -rw-r--r-- "$program_dir/NOSIG.BMP"
expect_entry -rw-r--r-- "$program_dir/QLMARK.INI.sample"
expect_entry -rw-r--r-- "$unit_file"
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
  exec_line=$(sed -n 's/^Exec=//p' "$entry")
  check "$(basename "$entry") starts ${exec_line%% *}, which the package holds" \
    test -x "$work/tree${exec_line%% *}"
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
check "$program_dir belongs to kestrelon ($(owner_of $program_dir), $(mode_of $program_dir))" \
  test "$(owner_of $program_dir)" = kestrelon:kestrelon
for f in padbridge rcptbridge NOSIG.BMP QLMARK.INI.sample; do
  check "$program_dir/$f belongs to kestrelon" test "$(owner_of "$program_dir/$f")" = kestrelon:kestrelon
done
ini="$program_dir/QLMARK.INI"
check "QLMARK.INI was made from the sample" cmp -s "$ini" "$program_dir/QLMARK.INI.sample"
check "QLMARK.INI is kestrelon's alone ($(owner_of "$ini"), $(mode_of "$ini"))" \
  test "$(owner_of "$ini") $(mode_of "$ini")" = "kestrelon:kestrelon 600"
check "$state_dir is kestrelon's alone ($(owner_of $state_dir), $(mode_of $state_dir))" \
  test "$(owner_of $state_dir) $(mode_of $state_dir)" = "kestrelon:kestrelon 700"
check "the service is enabled ($wants_link)" test -L "$wants_link"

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

if command -v systemd-analyze >/dev/null; then
  check "systemd-analyze verify $unit_file" systemd-analyze verify "$unit_file"
else
  echo "skip: systemd-analyze is not installed; the unit is not verified"
fi

echo "-- PadBridge run as its service runs it"
# systemd may not be running here, so the unit's own lines are carried out by hand: its
# account with only the capability it grants, its working folder, its environment and its
# command, with --bind 127.0.0.1 added so that nothing listens beyond this machine.
unit_value() { sed -n "s/^$1=//p" "$unit_file"; }
svc_user=$(unit_value User)
svc_dir=$(unit_value WorkingDirectory)
svc_caps=$(unit_value AmbientCapabilities)
read -r -a svc_command <<<"$(unit_value ExecStart)"
check "the unit runs ${svc_command[*]} as $svc_user in $svc_dir" \
  test "$svc_user" = kestrelon -a "$svc_dir" = "$program_dir" -a "${svc_command[0]}" = "$program_dir/padbridge"
check "the unit grants $svc_caps only" test "$svc_caps" = CAP_NET_BIND_SERVICE
svc_env=(HOME="$state_dir" USER="$svc_user" LOGNAME="$svc_user" PATH=/usr/sbin:/usr/bin:/sbin:/bin)
while read -r assignment; do
  [ -n "$assignment" ] && svc_env+=("$assignment")
done < <(unit_value Environment)
runtime=$(unit_value RuntimeDirectory)
if [ -n "$runtime" ]; then
  run_dir="/run/$runtime"
  install -d -o "$svc_user" -g "$svc_user" -m 0700 "$run_dir"
fi
drive=$(printf '%s\n' "${svc_env[@]}" | sed -n 's/^KESTRELON_DRIVE=//p')
check "the unit sets KESTRELON_DRIVE under $state_dir ($drive)" test "${drive#"$state_dir"/}" != "$drive"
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
log=$(find "$program_dir" -maxdepth 1 -name "[0-9]*.log" | head -n 1)
check "its daily log is in $program_dir, kestrelon's alone (${log:-none})" \
  test -n "$log" -a "$(owner_of "${log:-/}") $(mode_of "${log:-/}")" = "kestrelon:kestrelon 600"
check "the drive folder $drive is kestrelon's" test "$(owner_of "$drive")" = kestrelon:kestrelon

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
  "$program_dir/NOSIG.BMP" "$unit_file" /usr/share/applications/kestrelon-padbridge.desktop; do
  check "$gone is gone" test ! -e "$gone"
done
check "QLMARK.INI stays, as the operator left it" cmp -s "$ini" "$work/QLMARK.INI.before"
check "the daily log stays" test -f "$log"
check "the drive folder stays" test -d "$drive"

echo "-- purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$package" >"$work/purge.txt" 2>&1 ||
  { cat "$work/purge.txt" >&2; fail "apt-get purge"; }
check "apt-get purge: dpkg no longer knows $package" not known
check "$program_dir is gone with the settings and logs" test ! -e "$program_dir"
check "$state_dir is gone" test ! -e "$state_dir"
check "no link enables or masks the service" \
  test ! -L "$wants_link" -a ! -L /etc/systemd/system/padbridge.service
check "the kestrelon account is kept" account_exists

echo "package test passed: $(basename "$deb"), $(stat -c %s "$deb") bytes"
