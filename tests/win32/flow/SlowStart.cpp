// A library whose start-up takes SLOW_START_MS milliseconds: the thread that
// loads it holds the loader's lock all that time.
#include <windows.h>

#include <cstdlib>

namespace {

[[gnu::noinline]] void BlockInLibraryStart(DWORD milliseconds) {
    const ULONGLONG end = GetTickCount64() + milliseconds;
    while (GetTickCount64() < end) {
    }
}

} // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        char value[16] = {};
        if (GetEnvironmentVariableA("SLOW_START_MS", value, sizeof value) > 0)
            BlockInLibraryStart(static_cast<DWORD>(std::strtoul(value, nullptr, 10)));
    }
    return TRUE;
}
