#!/usr/bin/env bash
# Runs a win32 program under Wine with the build's own prefix, quietly.
# LUMARO_WINEPREFIX is set by build.sh; the fallback keeps a bare ctest working.
export WINEPREFIX="${LUMARO_WINEPREFIX:-$HOME/.lumaro-wine}"
export WINEARCH=win32 WINEDEBUG=-all
# LUMARO_DLL_OVERRIDES: more overrides for one run (a test without a system DLL).
export WINEDLLOVERRIDES="mscoree,mshtml=${LUMARO_DLL_OVERRIDES:+;$LUMARO_DLL_OVERRIDES}"
# Under the i386 emulator the debugger hangs attaching: a crash there would
# never end, so no debugger starts and the crashed program just ends.
[ "${LUMARO_I386_EMULATED:-}" != 1 ] || WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winedbg.exe=d"
export DISPLAY="${DISPLAY:-:97}"
exec wine "$@"
