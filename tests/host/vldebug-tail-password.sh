#!/usr/bin/env bash
# The tail form stores no password: vldebug refuses one, says why on stderr,
# exits with 2 and leaves the output file as it was.
set -uo pipefail
vldebug="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo keep >"$tmp/out.bin"
"$vldebug" --tail "$tmp/image.exe" "$tmp/image.options" "$tmp/out.bin" secret >"$tmp/stdout" 2>"$tmp/stderr"
rc=$?
[ "$rc" -eq 2 ] || { echo "exit code $rc, not 2: $(cat "$tmp/stderr")"; exit 1; }
grep -q "password" "$tmp/stderr" || { echo "no reason on stderr: $(cat "$tmp/stderr")"; exit 1; }
[ "$(cat "$tmp/out.bin")" = keep ] || { echo "the output file was touched"; exit 1; }
echo "refused: $(cat "$tmp/stderr")"
