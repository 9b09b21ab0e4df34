#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need (skipped when all are
# already there).
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev libboost-dev zlib1g-dev libcpp-httplib-dev libpugixml-dev libsimpleini-dev
  fonts-liberation
  cups cups-client libcups2-dev poppler-utils
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev clang-format
  curl
  libcurl4-openssl-dev libssl-dev openssl libsqlite3-dev sqlite3
  python3 python3-pyftpdlib python3-openssl python3-cryptography
  openjdk-17-jdk-headless nodejs
  xvfb trayer
  dpkg-dev file desktop-file-utils
  # The package test: lintian judges the package, systemd-analyze (from systemd, which does
  # not have to run) the units, shellcheck the maintainer scripts.
  lintian systemd shellcheck
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
