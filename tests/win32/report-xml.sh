#!/usr/bin/env bash
# The XML copy of real reports, and of a log whose reports hold every kind of
# byte, is read by a parser nobody here wrote.
#   report-xml.sh <wine runner> <FlowScenario.exe> <work folder>
set -euo pipefail
run="$1" program="$2" work="$3/report-xml"
rm -rf "$work" && mkdir -p "$work"
windows() { echo "Z:${1//\//\\}"; }

"$run" "$program" report-log "$(windows "$work")" >"$work/run.txt" 2>&1
"$run" "$program" export-xml "$(windows "$work/FlowScenario.elf")" "$(windows "$work/real.xml")" \
    >>"$work/run.txt" 2>&1
xmllint --noout "$work/real.xml"
grep -q '<Line ID="2.4" Label="Type" Value="EConvertError"/>' "$work/real.xml"
grep -q '<ExceptionThread ID="[0-9]*" Priority="0" Class="" MainThread="True">' "$work/real.xml"
grep -q '<RunningThread ID=' "$work/real.xml"
grep -q '<Registers EAX="[0-9A-F]\{8\}"' "$work/real.xml"

# Controls, quotes, markup and bytes above 127 in values and tables; an item
# with nothing after its colon.
{
    printf 'VantorLog 5.0.5\r\n\r\nApplication:\r\n------\r\n  1.4 Parameters:\r\n'
    printf '  1.5 Odd: \x01\x02 "<&>" \x80\xe9\xff\x7f\r\n\r\n'
    printf 'Call Stack Information:\r\n--\r\n|Address |M|U|C|P|Line|\r\n--\r\n'
    printf '|0040\x1b00|<m>|"u"|&c|\xfe|1|\r\n--\r\n\r\n\r\n\r\n'
} >"$work/hostile.elf"
"$run" "$program" export-xml "$(windows "$work/hostile.elf")" "$(windows "$work/hostile.xml")" \
    >>"$work/run.txt" 2>&1
xmllint --noout "$work/hostile.xml"
grep -q '<Line ID="1.4" Label="Parameters" Value=""/>' "$work/hostile.xml"
echo "both documents are well-formed"
