#!/bin/sh
# Runs a cross-built Windows program under Wine, with no display, in a prefix of its own:
#   cmake/wine-run.sh PREFIX PROGRAM [ARGUMENTS...]   run PROGRAM (the prefix is made on first use)
#   cmake/wine-run.sh --stop PREFIX                   stop the prefix's Wine server and its processes
# The Wine server and the prefix's system processes are started detached from the caller's pipes, so
# a test runner reading the program's output sees its end when the program exits. The server stays
# up for a minute after its last program, so a test suite pays for its start once. Wine says
# nothing of its own unless ZELVANE_WINEDEBUG asks (a WINEDEBUG channel list, such as err+all).
set -eu

if [ $# -ge 1 ] && [ "$1" = "--stop" ]; then
  stop=1
  shift
else
  stop=0
fi
[ $# -ge 1 ] || { echo "usage: $0 PREFIX PROGRAM [ARGUMENTS...] | --stop PREFIX" >&2; exit 2; }
prefix=$1
shift

export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG="${ZELVANE_WINEDEBUG:--all}" WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# Debian installs the 64-bit loader and server outside PATH; elsewhere they are on it.
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine || true)
server=/usr/lib/wine/wineserver64
[ -x "$server" ] || server=$(command -v wineserver || true)
[ -n "$wine" ] && [ -n "$server" ] || { echo "$0: Wine is not installed (scripts/install-deps.sh windows)" >&2; exit 2; }
export WINELOADER="$wine"

if [ "$stop" = 1 ]; then
  [ -d "$prefix" ] || exit 0
  "$server" -k 2>/dev/null || true  # fails when no server runs
  "$server" -w 2>/dev/null || true
  exit 0
fi

[ $# -ge 1 ] || { echo "usage: $0 PREFIX PROGRAM [ARGUMENTS...]" >&2; exit 2; }
mkdir -p "$prefix"
(
  # One caller at a time starts the server and, with a fresh server, the prefix's system
  # processes (wineboot also creates the prefix the first time).
  flock 9
  if setsid -w "$server" -p60 </dev/null >/dev/null 2>&1 9>&-; then
    setsid -w "$wine" wineboot </dev/null >/dev/null 2>&1 9>&- || {
      echo "$0: wineboot failed for $prefix" >&2
      exit 1
    }
  fi
) 9>"$prefix.lock"

# The program's status is said when it fails: a failure with no output of its own is Wine's.
status=0
"$wine" "$@" || status=$?
[ "$status" -eq 0 ] || echo "$0: $1 exited with status $status" >&2
exit "$status"
