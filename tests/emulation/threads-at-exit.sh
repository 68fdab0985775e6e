#!/usr/bin/env bash
# A Wine program that ends while its threads start ends with its own exit code.
# Wine's signal handlers load %gs from the thread's environment block, which a
# new thread fills in only once it runs: the server's quit signal in that
# window crashes the process. The emulator's preload closes the window. Wine
# on a processor keeps it (more than one run in ten crashes there), so this
# runs under the emulator only.
#   threads-at-exit.sh <wine runner> <ThreadsAtExit.exe>
set -u
[ "${LUMARO_I386_EMULATED:-}" = 1 ] || { echo "i386 code runs natively here: nothing to check"; exit 77; }
run="$1" program="$2"
results="$(mktemp)"
trap 'rm -f "$results"' EXIT
# Two at once: the window is widest when threads wait for a processor. (Four
# at once on two processors can slow an exit past the half second the server
# waits before it kills the process.)
for _ in $(seq 16); do
    for _ in 1 2; do
        # A hung run counts as a failure (124), not as the test's time-out.
        { timeout -k 5 60 "$run" "$program" >/dev/null 2>&1; echo $? >>"$results"; } &
    done
    wait
done
crashed="$(grep -cvx 7 "$results")"
echo "$(wc -l <"$results") runs, $crashed did not end with exit code 7: $(sort "$results" | uniq -c | tr -s ' \n' ' ')"
[ "$crashed" = 0 ]
