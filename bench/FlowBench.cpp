// FlowBench: what the library costs a program that throws and catches, and how
// long an uncaught exception takes to reach the exception event (its call
// stacks and report text made) while other threads run.
#include "framework/Runtime.h"
#include "framework/SysUtils.h"
#include "report/intercept/ExceptionLog.h"
#include "report/intercept/HookEngine.h"

#include "bench/BenchClock.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

volatile int sink;

[[gnu::noinline]] void Thrower() {
    throw EConvertError("bench");
}

[[gnu::noinline]] void Middle() {
    Thrower();
    sink = sink + 1;
}

[[gnu::noinline]] void Outer() {
    Middle();
    sink = sink + 1;
}

[[gnu::noinline]] void CatchTyped() {
    try {
        Outer();
    } catch (const Exception&) {
        sink = sink + 1;
    }
}

double Median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// 100,000 throws in batches of 1,000: the median batch, in microseconds a throw.
double ThrowAndCatch() {
    std::vector<double> batches;
    for (int batch = 0; batch < 100; ++batch) {
        const double t0 = Now();
        for (int i = 0; i < 1000; ++i)
            CatchTyped();
        batches.push_back((Now() - t0) / 1000 * 1e6);
    }
    return Median(batches);
}

// A handler of last resort, as a message loop has: what reaches it is reported.
[[gnu::noinline]] void Guarded(void (*call)()) {
    try {
        call();
    } catch (...) {
        sink = sink + 1;
    }
}

std::atomic<bool> stopWorkers{false};
std::atomic<double> raisedAt{0}, eventAt{0};

[[gnu::noinline]] int Busy(int depth) {
    if (depth > 0)
        return Busy(depth - 1) + 1;
    while (!stopWorkers)
        Sleep(1);
    return 0;
}

DWORD WINAPI Worker(void*) {
    return static_cast<DWORD>(Busy(20));
}

} // namespace

// The same throws in the same program built without a debug block, where
// the library stays passive and places no hook: run as a child, read back.
double ThrowAndCatchWithoutTheLibrary() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder = path;
    folder = folder.substr(0, folder.rfind('\\'));
    std::string command = "\"" + folder + "\\FlowBenchBare.exe\" throws";
    // A file, not a pipe: a service Wine starts may keep a pipe's end open.
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    const std::string outputFile = std::string(temp) + "flow-bench-bare.txt";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE output = CreateFileA(outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (output == INVALID_HANDLE_VALUE)
        return 0;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    CloseHandle(output);
    if (!started)
        return 0;
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    double figure = 0;
    if (FILE* in = std::fopen(outputFile.c_str(), "rb")) {
        if (std::fscanf(in, "%lf", &figure) != 1)
            figure = 0;
        std::fclose(in);
    }
    DeleteFileA(outputFile.c_str());
    return figure;
}

int main(int argc, char** argv) {
    HookEngineInitialization();
    LibraryInit();
    if (argc > 1 && std::string(argv[1]) == "throws") {
        std::printf("%.4f\n", ThrowAndCatch());
        return 0;
    }
    // Taking turns, so that a slower stretch of the machine falls on both.
    std::vector<double> bare, installed;
    for (int round = 0; round < 5; ++round) {
        bare.push_back(ThrowAndCatchWithoutTheLibrary());
        installed.push_back(ThrowAndCatch());
    }
    const double b = Median(bare), w = Median(installed);
    std::printf("throw and catch, 3 frames between, 100,000 times: %.2f us a throw without the "
                "library, %.2f us with it (%.2f times)\n",
                b, w, w / b);

    RegisterGuardRoutine(reinterpret_cast<const void*>(&Guarded), TGuardKind::Application);
    // A program of some size: 40 modules or more in the report's module table.
    for (const char* name :
         {"ole32.dll",    "oleaut32.dll", "shell32.dll",  "comctl32.dll", "comdlg32.dll",
          "ws2_32.dll",   "wininet.dll",  "urlmon.dll",   "winmm.dll",    "setupapi.dll",
          "crypt32.dll",  "rpcrt4.dll",   "shlwapi.dll",  "iphlpapi.dll", "dnsapi.dll",
          "winspool.drv", "secur32.dll",  "netapi32.dll", "psapi.dll",    "dbghelp.dll",
          "riched20.dll", "usp10.dll",    "msimg32.dll",  "wintrust.dll", "imagehlp.dll",
          "mpr.dll",      "userenv.dll",  "wtsapi32.dll"})
        LoadLibraryA(name);
    std::vector<HANDLE> workers;
    for (int i = 0; i < 16; ++i)
        workers.push_back(CreateThread(nullptr, 0, Worker, nullptr, 0, nullptr));
    Sleep(200);
    TVantorLogEvents events;
    size_t frames = 0, modules = 0, textSize = 0;
    events.OnExceptionNotify = [&](TVantorExceptionRecord& record, bool& handle) {
        eventAt = Now();
        frames = record.CallStack ? record.CallStack->Count() : 0;
        modules = record.ModulesList ? record.ModulesList->size() : 0;
        textSize = record.LogText.size();
        handle = false; // nothing further: only the time to the event counts
    };
    std::vector<double> times;
    for (int i = 0; i < 21; ++i) {
        Guarded([] {
            raisedAt = Now();
            Outer();
        });
        times.push_back((eventAt - raisedAt) * 1e3);
    }
    std::printf("uncaught exception to the exception event (call stacks and report text), 16 "
                "other threads running: %.1f ms (median of 21; %zu call-stack entries, %zu "
                "modules, a report of %zu bytes)\n",
                Median(times), frames, modules, textSize);
    stopWorkers = true;
    WaitForMultipleObjects(static_cast<DWORD>(workers.size()), workers.data(), TRUE, INFINITE);
    for (HANDLE worker : workers)
        CloseHandle(worker);
    LibraryDone();
    HookEngineFinalization();
    return 0;
}
