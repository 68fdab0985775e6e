#!/usr/bin/env python3
"""Copies Wine's 32-bit preloader without its load segment far below its code.

The preloader's first load segment holds only its ELF headers and a build-id
note, at 0x08048000; its code starts at 0x7d400000. The i386 emulator reserves
the whole span from the lowest to the highest segment for the program, and so
puts the guest's stack and libraries below 0x08048000, inside the low memory
area that Wine keeps for Windows programs. The preloader then gives up that
area, and a program gets about 100 MB of address space. Nothing reads those
headers once the program runs, so the copy marks that segment, and any note
in it, unused.

usage: compact-preloader.py SOURCE DESTINATION
"""
import os
import struct
import sys

PT_LOAD, PT_DYNAMIC, PT_INTERP, PT_NOTE, PT_PHDR, PT_TLS = 1, 2, 3, 4, 6, 7
PF_X, PF_W = 1, 2
# A segment is "far below" the code past this gap; what the program reads at
# run time (its own table, interpreter, dynamic section, thread data) keeps it.
FAR = 0x1000000
NEEDED = (PT_DYNAMIC, PT_INTERP, PT_PHDR, PT_TLS)


class BadElf(Exception):
    pass


def read(data, fmt, offset):
    size = struct.calcsize(fmt)
    if offset < 0 or offset + size > len(data):
        raise BadElf("ends at %d, before offset %d" % (len(data), offset + size))
    return struct.unpack_from(fmt, data, offset)


def compact(data):
    """Returns the indexes of the program headers marked unused."""
    if data[:7] != b"\x7fELF\x01\x01\x01":
        raise BadElf("not a 32-bit little-endian ELF file")
    (machine,) = read(data, "<H", 18)
    if machine != 3:
        raise BadElf("not an i386 program")
    (phoff,) = read(data, "<I", 28)
    entry_size, count = read(data, "<HH", 42)
    if entry_size < 32:
        raise BadElf("program headers of %d bytes" % entry_size)
    headers = []
    for index in range(count):
        at = phoff + index * entry_size
        kind, offset, vaddr, _, _, memsz, flags = read(data, "<7I", at)
        headers.append((index, at, kind, vaddr, memsz, flags, offset))
    code = [h[3] for h in headers if h[2] == PT_LOAD and h[5] & PF_X]
    if not code:
        raise BadElf("no executable segment")

    def inside(header, segment):
        return segment[3] <= header[3] and header[3] + header[4] <= segment[3] + segment[4]

    # Only the file's start, read-only: its headers and notes.
    low = [h for h in headers
           if h[2] == PT_LOAD and h[6] == 0 and not h[5] & (PF_X | PF_W)
           and h[3] + h[4] + FAR <= min(code)
           and not any(n[2] in NEEDED and inside(n, h) for n in headers)]
    dropped = []
    for header in headers:
        if header[2] in (PT_LOAD, PT_NOTE) and any(inside(header, l) for l in low):
            struct.pack_into("<I", data, header[1], 0)
            dropped.append(header[0])
    return dropped


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    source, destination = argv[1], argv[2]
    partial = destination + ".part"
    try:
        with open(source, "rb") as f:
            data = bytearray(f.read())
        if not compact(data):
            raise BadElf("no headers-only segment far below the code")
        with open(partial, "wb") as f:
            f.write(data)
        os.chmod(partial, 0o755)
        os.replace(partial, destination)
    except (OSError, BadElf) as error:
        print("compact-preloader: %s: %s" % (source, error), file=sys.stderr)
        try:
            os.remove(partial)
        except OSError:
            pass
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
