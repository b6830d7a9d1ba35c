#!/usr/bin/env bash
# Runs a command with the Wine set-up of a Windows build directory: its own Wine prefix
# (created on first use), no debug chatter, no offer to install Mono or Gecko, and a
# wineserver kept alive while the command runs so that each program starts quickly.
#   tools/wine-env.sh BUILD_DIR COMMAND [ARG...]
set -euo pipefail
build=$(cd "$1" && pwd); shift
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w
fi
wineserver -p 60
# Wine's background services start with the first program; start them here, away from the
# output pipes of the programs run later (a reader of such a pipe would wait for them).
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
"$@"
