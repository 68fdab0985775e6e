#!/usr/bin/env python3
"""Seeds for the exception-table fuzz target: the tables of an ELF program's
.gcc_except_table (dumped raw), each behind two bytes naming its first record's
start. A table starts where a header that parses does: no landing-pad base, a
type encoding GCC writes, ULEB128 or udata4 call sites."""
import sys

data = open(sys.argv[1], "rb").read()
out = sys.argv[2]


def uleb(p):
    value = shift = 0
    while True:
        b = data[p]
        p += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, p


count = p = 0
while p + 4 < len(data) and count < 300:
    try:
        q = p + 2
        types = data[p + 1]
        if data[p] != 0xFF or types not in (0xFF, 0x00, 0x03, 0x1B, 0x9B):
            p += 1
            continue
        base = 0
        if types != 0xFF:
            offset, q = uleb(q)
            base = q + offset
        sites = data[q]
        length, q = uleb(q + 1)
        end = max(q + length, base) + 16
        if sites not in (0x01, 0x03) or length == 0 or end - p > 4096 or end > len(data):
            p += 1
            continue
        first = uleb(q)[0] if sites == 0x01 else int.from_bytes(data[q:q + 4], "little")
        with open(f"{out}/table-{p}.bin", "wb") as f:
            f.write((first & 0xFFFF).to_bytes(2, "little") + data[p:end])
        count += 1
        p = q + length
    except IndexError:
        break
print(f"{count} tables")
