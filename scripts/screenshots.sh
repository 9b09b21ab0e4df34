#!/usr/bin/env bash
# Takes a picture of each window under a virtual X display (Xvfb) and puts them in docs/ for the
# README: PadBridge's main window in test mode after start-up, the setup dialog with the host
# stand-in's lists, the printer setup dialog and the About box, the window with payments in
# doubt, their dialog and its confirmation; RcptBridge's window with the
# host's receipt list, its setup dialog and its error dialog; SwUpdate's window after an update.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build window_screenshots padbridge >/dev/null
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" build/tests/window_screenshots docs
