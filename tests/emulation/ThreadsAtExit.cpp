// Ends with exit code 7 after 300 ms while two threads start short threads
// without pause: some thread is always starting as the program ends.
#include <windows.h>

namespace {

DWORD WINAPI Quick(void*) {
    return 0;
}

DWORD WINAPI StartThreads(void*) {
    for (;;) {
        if (HANDLE thread = CreateThread(nullptr, 0, Quick, nullptr, 0, nullptr))
            CloseHandle(thread);
    }
}

} // namespace

int main() {
    for (int i = 0; i < 2; ++i)
        if (HANDLE thread = CreateThread(nullptr, 0, StartThreads, nullptr, 0, nullptr))
            CloseHandle(thread);
    Sleep(300);
    ExitProcess(7);
}
