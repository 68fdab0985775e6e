#!/usr/bin/env bash
# Builds GuestChecks.c for i386 and runs it as Wine's programs run: only where
# build.sh runs them under the emulator (it sets the preload up and says so).
set -eu
[ "${LUMARO_I386_EMULATED:-}" = 1 ] || { echo "i386 code runs natively here: nothing to check"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
gcc -m32 -O1 -Wall -Wextra -o "$work/guest-checks" "$(dirname "$0")/GuestChecks.c" -lpthread
"$work/guest-checks"
