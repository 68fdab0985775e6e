#!/usr/bin/env bash
# The freeze watchdog's own cost: an idle Lumaro.exe (FreezeCheck off) and an
# idle LumaroFreeze.exe (the same program with FreezeCheck on) run side by side
# over the same time; the share of one core each uses, read from /proc, over
# ROUNDS windows of SECONDS each. The window started last lies on top and
# paints more, so the pair runs twice, in both orders, and the figure is the
# mean of the two orders' median differences (the machine's other work makes
# a single window noisy).
#   freeze-cpu-share.sh LUMARO_EXE LUMARO_FREEZE_EXE [SECONDS] [ROUNDS]
set -euo pipefail
plain="$1"
watched="$2"
seconds="${3:-10}"
rounds="${4:-5}"
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
share() { awk -v a="$1" -v b="$2" -v t="$ticks" -v s="$seconds" 'BEGIN { printf "%.2f", (b - a) / t / s * 100 }'; }
# /proc keeps 15 characters of a name.
pidof_exe() { pgrep -n -x "$(basename "$1" | cut -c1-15)"; }
medians=()
for order in "$plain $watched" "$watched $plain"; do
    for exe in $order; do
        wine "$exe" >/dev/null 2>&1 &
        sleep 1
    done
    sleep 4 # past start-up
    p=$(pidof_exe "$plain"); w=$(pidof_exe "$watched")
    differences=()
    for ((i = 0; i < rounds; ++i)); do
        p0=$(cpu "$p"); w0=$(cpu "$w")
        sleep "$seconds"
        p1=$(cpu "$p"); w1=$(cpu "$w")
        sp=$(share "$p0" "$p1"); sw=$(share "$w0" "$w1")
        echo "  $(basename "${order##* }") on top, ${seconds} s: FreezeCheck off ${sp}%, on ${sw}%"
        differences+=("$(awk -v a="$sp" -v b="$sw" 'BEGIN { printf "%.2f", b - a }')")
    done
    medians+=("$(printf '%s\n' "${differences[@]}" | sort -g |
                 awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')")
    kill "$p" "$w" 2>/dev/null || true
    sleep 1
done
echo "idle Lumaro, FreezeCheck on against off, side by side: difference" \
     "$(awk -v a="${medians[0]}" -v b="${medians[1]}" 'BEGIN { printf "%.2f", (a + b) / 2 }')" \
     "percentage points of one core (medians ${medians[0]} and ${medians[1]} of the two orders," \
     "${rounds} windows of ${seconds} s each)"
