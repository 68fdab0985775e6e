#!/usr/bin/env bash
# One script for both build trees.
#   ./build.sh run    install what is missing, build, start Lumaro.exe under Wine
#   ./build.sh test   install what is missing, build both trees, run every test
#   ./build.sh bench  build, then run the benchmarks (the packer's host-native, in
#                     build/host-release)
#   ./build.sh fuzz [SECONDS]  build the fuzz targets with clang and run each
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$top/build"
jobs="$(nproc 2>/dev/null || echo 2)"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

need_packages() {
    local missing=()
    command -v i686-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-i686-posix)
    [ -f /usr/i686-w64-mingw32/lib/libz.a ] || missing+=(libz-mingw-w64-dev)
    command -v cmake >/dev/null || missing+=(cmake)
    command -v g++ >/dev/null || missing+=(g++)
    [ -f /usr/include/zlib.h ] || missing+=(zlib1g-dev)
    command -v make >/dev/null || missing+=(make)
    command -v python3 >/dev/null || missing+=(python3)
    command -v Xvfb >/dev/null || missing+=(xvfb)
    command -v xrdb >/dev/null || missing+=(x11-xserver-utils)
    command -v import >/dev/null && import -version >/dev/null 2>&1 || missing+=(imagemagick)
    command -v xmllint >/dev/null || missing+=(libxml2-utils)
    command -v pngcheck >/dev/null || missing+=(pngcheck)
    /usr/bin/python3 -c "import aiosmtpd" 2>/dev/null || missing+=(python3-aiosmtpd)
    /usr/bin/python3 -c "import dnslib" 2>/dev/null || missing+=(python3-dnslib)
    /usr/bin/python3 -c "import pyftpdlib" 2>/dev/null || missing+=(python3-pyftpdlib)
    command -v openssl >/dev/null || missing+=(openssl)
    [ -x /usr/sbin/lighttpd ] || command -v lighttpd >/dev/null || missing+=(lighttpd)
    [ -d /usr/src/googletest/googletest ] || missing+=(googletest)
    command -v wine >/dev/null || missing+=(wine)
    dpkg -s wine32:i386 >/dev/null 2>&1 || missing+=(wine32:i386)
    if [ -n "$emulated" ]; then
        # The emulated 32-bit server dies under load: the 64-bit one serves.
        [ -x /usr/lib/wine/wineserver64 ] || missing+=(wine64)
        dpkg -s wine32-preloader:i386 >/dev/null 2>&1 || missing+=(wine32-preloader:i386)
        ls /usr/lib/gcc/x86_64-linux-gnu/*/32/libgcc.a >/dev/null 2>&1 || missing+=(gcc-multilib)
    fi
    install_packages "${missing[@]}"
}

install_packages() {
    [ $# -eq 0 ] && return 0
    echo "Installing: $*"
    $sudo dpkg --add-architecture i386
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "$@"
}

# i386 code runs on this machine's processor, or (where the kernel refuses it,
# or LUMARO_EMULATE_I386=1 asks for it) under qemu's user-mode emulator,
# registered with the kernel for i386 programs.
emulated=""
binfmt=/proc/sys/fs/binfmt_misc
binfmt_entry="$binfmt/lumaro-i386"
registered_entry=""
mounted_binfmt=""
raised_min_addr=""

runs_i386_code() {
    # A 96-byte i386 program that ends with status 42. A padding byte of its
    # identification is set, which the kernel's own loader ignores: no binfmt
    # entry for i386 programs takes it, so only the processor can run it.
    local probe="$build/i386-probe" status=0
    mkdir -p "$build"
    printf '\x7fELF\x01\x01\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08\x60\x00\x00\x00\x60\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00\xb8\x01\x00\x00\x00\xbb\x2a\x00\x00\x00\xcd\x80' >"$probe"
    chmod +x "$probe"
    "$probe" 2>/dev/null || status=$?
    rm -f "$probe"
    [ "$status" -eq 42 ]
}

remove_our_entry() {
    [ ! -e "$binfmt_entry" ] || echo -1 | $sudo tee "$binfmt_entry" >/dev/null 2>&1
}

i386_emulator_registered() {
    # An enabled entry for i386 programs, ours or the machine's own.
    local entry
    grep -qsx enabled "$binfmt"/status || return 1
    for entry in $(grep -lsx 'magic 7f454c4601010100000000000000000002000300' "$binfmt"/*); do
        grep -qx enabled "$entry" && return 0
    done
    return 1
}

prepare_i386() {
    if [ "${LUMARO_EMULATE_I386:-}" != 1 ] && runs_i386_code; then
        # Left by a forced run that was killed: the emulator would take i386
        # programs here without the settings below.
        remove_our_entry
        return 0
    fi
    emulated=yes
    [ "$cmd" != bench ] || echo "Under i386 emulation: these figures are not comparable with native ones."
    command -v qemu-i386-static >/dev/null || install_packages qemu-user-static
    if [ ! -e "$binfmt/register" ]; then
        $sudo mount -t binfmt_misc binfmt_misc "$binfmt"
        mounted_binfmt=yes
    fi
    # A forced run owns its entry: one that a killed forced run left goes
    # first. A disabled one would refuse the new one.
    if [ "${LUMARO_EMULATE_I386:-}" = 1 ] || ! grep -qsx enabled "$binfmt_entry"; then
        remove_our_entry
    fi
    if ! i386_emulator_registered; then
        # F: the kernel opens the emulator now, so it also serves Wine's
        # processes whatever their root and namespace.
        echo ":lumaro-i386:M::\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x03\\x00:\\xff\\xff\\xff\\xff\\xff\\xfe\\xfe\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:$(command -v qemu-i386-static):F" |
            $sudo tee "$binfmt/register" >/dev/null
        registered_entry=yes
    fi
    # The emulator lays the guest's addresses over the host's one to one only
    # where the kernel keeps the lowest 64 KiB unmapped (the usual setting);
    # below that it shifts them a page, and the Wine server, which reads and
    # writes a process's memory at the addresses the process sees, would hit
    # the wrong page (other processes' memory, module lists, debuggers).
    local min_addr
    min_addr="$(cat /proc/sys/vm/mmap_min_addr)"
    if [ "$min_addr" -lt 65536 ]; then
        echo 65536 | $sudo tee /proc/sys/vm/mmap_min_addr >/dev/null
        raised_min_addr="$min_addr"
    fi
    export QEMU_GUEST_BASE=0
    # Tests that need what the emulator cannot give skip themselves on this.
    export LUMARO_I386_EMULATED=1
    if [ "${LUMARO_EMULATE_I386:-}" = 1 ]; then
        echo "LUMARO_EMULATE_I386=1: Wine's 32-bit programs run under qemu-i386, registered for this run only, with a prefix of their own."
    else
        echo "This machine cannot execute i386 code: Wine's 32-bit programs run under qemu-i386 (binfmt entry lumaro-i386), with a prefix of their own."
    fi
}

build_emulation_preload() {
    # See tools/emulation: the trap number of a fault, a descriptor entry per
    # thread, the machine's memory size. Each class gets its own copy, so that
    # a native program that Wine starts finds one of its own.
    local out="$build/emulation" sources=()
    sources=("$top"/tools/emulation/{trap-number,thread-segments,memory-size}.c)
    mkdir -p "$out/lib/i386-linux-gnu" "$out/lib/x86_64-linux-gnu"
    gcc -m32 -O2 -Wall -Wextra -shared -fPIC -o "$out/lib/i386-linux-gnu/liblumaro-emulation.so" \
        "${sources[@]}" -ldl -lpthread
    gcc -O2 -Wall -Wextra -shared -fPIC -o "$out/lib/x86_64-linux-gnu/liblumaro-emulation.so" \
        "${sources[@]}"
    # The emulator puts it in its guest's environment only.
    export QEMU_SET_ENV="LD_PRELOAD=$out/\$LIB/liblumaro-emulation.so"
}

build_emulated_wine() {
    # See tools/emulation/compact-preloader.py. Wine takes its preloader from
    # beside its loader, and its libraries and data relative to it: a copy of
    # the loader sits beside the compacted preloader, with links to the rest.
    # Where any of it fails, Wine's own stays.
    local root="$build/emulation/wine"
    if ! { mkdir -p "$root/lib/wine" "$root/lib/i386-linux-gnu" "$root/share" &&
        python3 "$top/tools/emulation/compact-preloader.py" /usr/lib/wine/wine-preloader \
            "$root/lib/wine/wine-preloader" &&
        cp /usr/lib/wine/wine "$root/lib/wine/wine.part" &&
        mv -f "$root/lib/wine/wine.part" "$root/lib/wine/wine" &&
        ln -sfn /usr/lib/wine/wineserver "$root/lib/wine/wineserver" &&
        ln -sfn /usr/lib/i386-linux-gnu/wine "$root/lib/i386-linux-gnu/wine" &&
        ln -sfn /usr/share/wine "$root/share/wine"; }; then
        echo "Wine's own preloader stays: its programs get about 100 MB of address space."
        return 0
    fi
    export PATH="$root/lib/wine:$PATH"
}

list_skipped_tests() {
    # Each skip under the emulator prints "Skipped under i386 emulation: why".
    local log="$build/win32/Testing/Temporary/LastTest.log"
    [ -n "$emulated" ] && [ -f "$log" ] || return 0
    local skipped
    skipped="$(awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3 }
         /Skipped under i386 emulation: / { sub(/.*Skipped under i386 emulation: /, ""); print "  " name ": " $0 }' "$log")"
    echo "Skipped under i386 emulation: ${skipped:+$'\n'}${skipped:-none}"
}

configure_and_build() {
    cmake -S "$top" -B "$build/host" -DCMAKE_BUILD_TYPE=Debug -DLUMARO_SANITIZE=ON >/dev/null
    cmake --build "$build/host" -j "$jobs"
    cmake -S "$top" -B "$build/win32" -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-i686.cmake" \
        -DLUMARO_HOST_TOOLS="$build/host/tools" >/dev/null
    cmake --build "$build/win32" -j "$jobs"
}

xvfb_pid=""
start_xvfb() {
    local n
    for n in $(seq 90 140); do
        [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
        Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 </dev/null &
        xvfb_pid=$!
        export DISPLAY=":$n"
        for _ in $(seq 50); do
            if [ -e "/tmp/.X11-unix/X$n" ]; then
                # A resource database, as a desktop session has: without one Xlib
                # reads ~/.Xdefaults again for every device context Wine sets up.
                echo "Xft.antialias: 0" | xrdb -nocpp -merge >/dev/null 2>&1 || true
                return 0
            fi
            sleep 0.1
        done
    done
    echo "could not start Xvfb" >&2
    return 1
}

start_wine() {
    export LUMARO_WINEPREFIX="$build/wineprefix${emulated:+-emulated}"
    export WINEPREFIX="$LUMARO_WINEPREFIX" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    if [ -n "$emulated" ]; then
        build_emulation_preload
        build_emulated_wine
        # The debugger hangs attaching under the emulator: a crash, even one
        # while the prefix boots, would never end.
        WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winedbg.exe=d"
    fi
    # A persistent server and a booted prefix: without them every process waits
    # seconds for Wine's services, and ctest can hang on pipes they keep open.
    # The server needs the prefix's folder: started before it exists, it quits.
    mkdir -p "$WINEPREFIX"
    wineserver -p >/dev/null 2>&1 </dev/null &
    wine wineboot >/dev/null 2>&1 </dev/null || true
    if [ ! -f "$WINEPREFIX/.lumaro-configured-2" ]; then
        # There is no window manager on Xvfb: Wine draws the window frames itself,
        # and does not wait (about 2 s a window) for a manager to map its windows.
        wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1 || true
        wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 || true
        touch "$WINEPREFIX/.lumaro-configured-2"
    fi
}

stop_all() {
    [ -n "${WINEPREFIX:-}" ] && wineserver -k >/dev/null 2>&1 || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" >/dev/null 2>&1 || true
    # A forced run leaves the machine as it found it; one that needs the
    # emulator keeps it for the user's own runs of Wine.
    [ "${LUMARO_EMULATE_I386:-}" = 1 ] || return 0
    if [ -n "$registered_entry" ] && ! remove_our_entry; then
        echo "Could not remove the binfmt entry $binfmt_entry: write -1 to it as root." >&2
    fi
    if [ -n "$raised_min_addr" ] &&
        ! echo "$raised_min_addr" | $sudo tee /proc/sys/vm/mmap_min_addr >/dev/null 2>&1; then
        echo "Could not put vm.mmap_min_addr back to $raised_min_addr." >&2
    fi
    if [ -n "$mounted_binfmt" ] && ! $sudo umount "$binfmt" >/dev/null 2>&1; then
        echo "Could not unmount $binfmt." >&2
    fi
}
trap stop_all EXIT

cmd="${1:-}"
case "$cmd" in
run)
    prepare_i386
    need_packages
    configure_and_build
    if [ -z "${DISPLAY:-}" ]; then
        start_xvfb
        start_wine
        wine "$build/win32/app/Lumaro.exe" &
        pid=$!
        sleep 6
        shot="$build/lumaro-screenshot.png"
        import -window root "$shot"
        kill "$pid" >/dev/null 2>&1 || true
        echo "No display: Lumaro ran under a virtual X server; screenshot: $shot"
    else
        start_wine
        wine "$build/win32/app/Lumaro.exe"
    fi
    ;;
test)
    prepare_i386
    need_packages
    configure_and_build
    start_xvfb
    start_wine
    status=0
    (cd "$build/host" && ctest --output-on-failure -j "$jobs") || status=1
    (cd "$build/win32" && ctest --output-on-failure -j "$jobs" --timeout 300) || status=1
    list_skipped_tests
    exit $status
    ;;
bench)
    prepare_i386
    need_packages
    configure_and_build
    start_xvfb
    start_wine
    wine "$build/win32/bench/LedBench.exe"
    wine "$build/win32/bench/CodecBench.exe"
    wine "$build/win32/bench/ResolveBench.exe" "$build/win32/app/Lumaro.exe"
    wine "$build/win32/bench/StackBench.exe"
    wine "$build/win32/bench/CatchSearchBench.exe"
    wine "$build/win32/bench/FlowBench.exe"
    wine "$build/win32/bench/LogBench.exe"
    wine "$build/win32/bench/ScreenBench.exe"
    /usr/bin/python3 "$top/bench/mail-bench.py" "$top/cmake/wine-emulator.sh" \
        "$build/win32/tests/win32/MailScenario.exe" "$build/mail-bench"
    /usr/bin/python3 "$top/bench/web-bench.py" "$top/cmake/wine-emulator.sh" \
        "$build/win32/tests/win32/WebScenario.exe" "$build/web-bench"
    # From the exception event to the dialog on the screen, 30 dialogs in a row.
    shown="$(mktemp)"
    wine "$build/win32/tests/win32/DialogScenario.exe" timing "$(winepath -w "$shown")" 30 >/dev/null 2>&1
    echo "exception event to the dialog on the screen: $(grep '^shown after' "$shown" | cut -c13-)"
    rm -f "$shown"
    /usr/bin/time -f "vldebug on Lumaro.exe: %e s" "$build/host/tools/vldebug" \
        "$build/win32/app/LumaroBare.exe" "$top/app/Lumaro.options" "$build/vldata-bench.bin" >/dev/null
    "$top/bench/cpu-share.sh" "$build/win32/app/Lumaro.exe" 20
    "$top/bench/freeze-cpu-share.sh" "$build/win32/app/Lumaro.exe" \
        "$build/win32/bench/LumaroFreeze.exe" 10 5
    # From the freeze time-out to the exception event, eight freezes in a row.
    frozen="$(mktemp)"
    wine "$build/win32/tests/win32/FreezeScenario.exe" timing "$(winepath -w "$frozen")" 8 >/dev/null 2>&1
    grep 'to the exception event' "$frozen"
    rm -f "$frozen"*
    # The tar-gzip packer, host-native beside GNU tar and gzip: optimised and
    # without the sanitizers, so that its times are the code's own.
    cmake -S "$top" -B "$build/host-release" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build/host-release" -j "$jobs" --target TgzBench
    "$build/host-release/bench/TgzBench"
    ;;
fuzz)
    seconds="${2:-60}"
    if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
        $sudo apt-get update -q
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q clang libclang-rt-dev || \
            DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q clang libclang-rt-14-dev
    fi
    cmake -S "$top" -B "$build/host" -DCMAKE_BUILD_TYPE=Debug -DLUMARO_SANITIZE=ON >/dev/null
    cmake --build "$build/host" -j "$jobs" --target optblock
    CC=clang CXX=clang++ cmake -S "$top" -B "$build/fuzz" -DCMAKE_BUILD_TYPE=Debug -DLUMARO_FUZZ=ON >/dev/null
    cmake --build "$build/fuzz" -j "$jobs"
    # Seeds: Lumaro's own block behind each version selector (the first byte).
    seeds="$build/fuzz/seeds/options_stream_fuzz"
    mkdir -p "$seeds"
    "$build/host/tools/optblock" "$top/app/Lumaro.options" "$build/fuzz/lumaro-options.bin"
    for selector in 0 4 7 8 10 11; do
        { printf "\\$(printf '%03o' "$selector")"; cat "$build/fuzz/lumaro-options.bin"; } \
            > "$seeds/version-$selector.bin"
    done
    # The PE reader: a small library, linked with file and section alignment
    # apart and alike (so that the file's offsets also make sense as a loaded
    # image's), and the head of the program when the win32 tree is built.
    seeds="$build/fuzz/seeds/pe_image_fuzz"
    mkdir -p "$seeds"
    if command -v i686-w64-mingw32-g++-posix >/dev/null; then
        for alignment in 0x1000 0x200; do
            i686-w64-mingw32-g++-posix -O2 -shared -nostdlib -o "$seeds/library-$alignment.dll" \
                "$top/tests/fuzz/PeSeed.cpp" -lkernel32 \
                -Wl,--entry,_SeedEntry@12,--section-alignment,$alignment,--file-alignment,0x200
        done
    fi
    bare="$build/win32/app/LumaroBare.exe"
    [ -f "$bare" ] && head -c 8192 "$bare" >"$seeds/LumaroBare-head.exe"
    # The DWARF line reader: each unit of the program's line programs that fits.
    seeds="$build/fuzz/seeds/dwarf_lines_fuzz"
    mkdir -p "$seeds"
    if [ -f "$bare" ]; then
        lines="$build/fuzz/LumaroBare.debug_line"
        i686-w64-mingw32-objcopy --dump-section .debug_line="$lines" "$bare" "$build/fuzz/scratch.exe"
        rm -f "$build/fuzz/scratch.exe"
        size=$(stat -c %s "$lines")
        offset=0
        while [ "$offset" -lt "$size" ]; do
            length=$(od -An -tu4 -j "$offset" -N4 "$lines" | tr -d ' ')
            [ -n "$length" ] || break
            [ $((length + 4)) -le 8192 ] &&
                dd if="$lines" of="$seeds/unit-$offset.bin" bs=4096 iflag=skip_bytes,count_bytes \
                    skip="$offset" count=$((length + 4)) status=none
            offset=$((offset + length + 4))
        done
    fi
    # The exception-table reader: the tables of a program of this tree.
    seeds="$build/fuzz/seeds/lsda_fuzz"
    mkdir -p "$seeds"
    objcopy --dump-section .gcc_except_table="$build/fuzz/lsda_fuzz.gcc_except_table" \
        "$build/fuzz/tests/fuzz/lsda_fuzz" "$build/fuzz/scratch.elf"
    rm -f "$build/fuzz/scratch.elf"
    python3 "$top/tests/fuzz/lsda-seeds.py" "$build/fuzz/lsda_fuzz.gcc_except_table" "$seeds" >/dev/null
    # The log: reports laid out as the library writes them, old and new.
    for target in log_export_fuzz log_file_text_fuzz; do
        mkdir -p "$build/fuzz/seeds/$target"
        cp "$top/tests/fuzz/log-export-seed.elf" "$build/fuzz/seeds/$target/"
    done
    # A mail-exchanger answer whose host ends in a pointer, and a greeting in
    # three chunks.
    mkdir -p "$build/fuzz/seeds/dns_reply_fuzz" "$build/fuzz/seeds/smtp_reply_fuzz"
    printf '\x41\x41\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00\x07example\x03com\x00\x00\x0f\x00\x01\xc0\x0c\x00\x0f\x00\x01\x00\x00\x01\x2c\x00\x07\x00\x0a\x02mx\xc0\x0c' \
        >"$build/fuzz/seeds/dns_reply_fuzz/mx.bin"
    printf '\x0b\x00220-a b c\r\n\x03\x00220\x07\x00 ready\r\n' >"$build/fuzz/seeds/smtp_reply_fuzz/greeting.bin"
    # An FTP server's refusal over two lines, and an address with every part.
    mkdir -p "$build/fuzz/seeds/web_reply_fuzz"
    printf '451-Refused:\r\n451 quota exceeded.\r\n' >"$build/fuzz/seeds/web_reply_fuzz/refusal.txt"
    printf 'ftp://user:pa:ss@ftp.example.com:2121/in/box/' >"$build/fuzz/seeds/web_reply_fuzz/address.txt"
    for target in "$build"/fuzz/tests/fuzz/*_fuzz; do
        corpus="$build/fuzz/corpus/$(basename "$target")"
        mkdir -p "$corpus" "$build/fuzz/seeds/$(basename "$target")"
        echo "== $(basename "$target") for ${seconds} s"
        # A run that takes seconds is a hang: a finding like a crash.
        "$target" -max_total_time="$seconds" -max_len=8192 -timeout=10 "$corpus" "$build/fuzz/seeds/$(basename "$target")"
    done
    ;;
*)
    echo "usage: $0 run|test|bench|fuzz" >&2
    exit 2
    ;;
esac
