#!/usr/bin/env python3
"""The preloader copy for the i386 emulator: which segments it gives up, and
that it refuses, leaving nothing behind, what it cannot read.

usage: compact-preloader-tests.py TOOL
"""
import os
import struct
import subprocess
import sys
import tempfile

TOOL = sys.argv[1]
PT_LOAD, PT_DYNAMIC, PT_INTERP, PT_NOTE, PT_PHDR, PT_TLS, PT_GNU_STACK = 1, 2, 3, 4, 6, 7, 0x6474E551
R, W, X = 4, 2, 1


def elf(segments, machine=3, elf_class=1):
    """An ELF executable with these (type, offset, vaddr, memsz, flags)
    program headers right after its header."""
    header = bytearray(52)
    header[:7] = b"\x7fELF" + bytes([elf_class, 1, 1])
    struct.pack_into("<HHIIII", header, 16, 2, machine, 1, 0x7D400000, 52, 0)
    struct.pack_into("<HHHHHH", header, 40, 52, 32, len(segments), 40, 0, 0)
    table = b"".join(struct.pack("<8I", kind, offset, vaddr, vaddr, memsz, memsz, flags, 0x1000)
                     for kind, offset, vaddr, memsz, flags in segments)
    return bytes(header) + table + bytes(0x100)


def types(data):
    count = struct.unpack_from("<H", data, 44)[0]
    return [struct.unpack_from("<I", data, 52 + 32 * i)[0] for i in range(count)]


CODE = [(PT_LOAD, 0x1000, 0x7D400000, 0x1606, R | X), (PT_LOAD, 0x3000, 0x7D403000, 0x47C, R | W),
        (PT_GNU_STACK, 0, 0, 0, R | W)]
HEADERS = (PT_LOAD, 0, 0x08048000, 0x138, R)
NOTE = (PT_NOTE, 0x114, 0x08048114, 0x24, R)

# (what, file contents, types afterwards or None for a refusal)
CASES = [
    ("Wine's layout: the headers and their note go", elf([HEADERS, *CODE, NOTE]),
     [0, PT_LOAD, PT_LOAD, PT_GNU_STACK, 0]),
    ("headers right below the code stay: nothing to do",
     elf([(PT_LOAD, 0, 0x7D3FF000, 0x138, R), *CODE]), None),
    ("a writable segment far below is data", elf([(PT_LOAD, 0, 0x08048000, 0x138, R | W), *CODE]),
     None),
    ("a segment far below that starts inside the file is not the headers",
     elf([(PT_LOAD, 0x1000, 0x08048000, 0x138, R), *CODE]), None),
    ("the program's own table keeps its segment",
     elf([HEADERS, (PT_PHDR, 52, 0x08048034, 0x100, R), *CODE]), None),
    ("thread data keeps its segment", elf([HEADERS, (PT_TLS, 0x80, 0x08048080, 0x10, R), *CODE]),
     None),
    ("no executable segment", elf([HEADERS, CODE[1]]), None),
    ("a 64-bit file", elf([HEADERS, *CODE], elf_class=2), None),
    ("another processor", elf([HEADERS, *CODE], machine=62), None),
    ("the table ends past the file", elf([HEADERS, *CODE, NOTE])[:52 + 32 * 3], None),
    ("the header is cut short", elf([HEADERS, *CODE])[:40], None),
    ("not an ELF file", b"#!/bin/sh\necho preloader\n", None),
]


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        source, copy = os.path.join(folder, "source"), os.path.join(folder, "copy")
        for what, contents, expected in CASES:
            with open(source, "wb") as f:
                f.write(contents)
            result = subprocess.run([sys.executable, TOOL, source, copy], capture_output=True)
            left = sorted(os.listdir(folder))
            if expected is None:
                ok = result.returncode == 1 and left == ["source"] and b"compact-preloader" in result.stderr
            else:
                with open(copy, "rb") as f:
                    out = f.read()
                ok = (result.returncode == 0 and types(out) == expected and len(out) == len(contents)
                      and out[52 + 32 * len(expected):] == contents[52 + 32 * len(expected):]
                      and os.access(copy, os.X_OK))
            if os.path.exists(copy):
                os.remove(copy)
            if not ok:
                failures += 1
                print("FAIL %s: exit %d, files %s, %s" % (what, result.returncode, left,
                                                          result.stderr.decode().strip()))
    print("%d of %d cases failed" % (failures, len(CASES)) if failures else
          "PASS %d cases" % len(CASES))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
