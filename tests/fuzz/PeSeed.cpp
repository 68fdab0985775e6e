// A library small enough to seed the PE reader's fuzz target whole: exports,
// an import, COFF symbols and a long section name. build.sh fuzz links it
// without the C++ runtime.
#include <windows.h>

extern "C" {

__declspec(dllexport) DWORD SeedTicks() {
    return GetTickCount();
}

__declspec(dllexport) int SeedAnswer(int x) {
    return x * 6 + 42;
}

BOOL WINAPI SeedEntry(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
}
