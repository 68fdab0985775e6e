// FlowBench: what the library costs a program that throws and catches, and how
// long an uncaught exception takes to reach the exception event while other
// threads run.
#include "framework/Runtime.h"
#include "framework/SysUtils.h"
#include "report/intercept/ExceptionLog.h"
#include "report/intercept/HookEngine.h"

#include "bench/BenchClock.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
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

int main() {
    const double bare = ThrowAndCatch();
    HookEngineInitialization();
    LibraryInit();
    const double installed = ThrowAndCatch();
    std::printf("throw and catch, 3 frames between, 100,000 times: %.2f us a throw bare, %.2f us "
                "with the library (%.2f times)\n",
                bare, installed, installed / bare);

    RegisterGuardRoutine(reinterpret_cast<const void*>(&Guarded), TGuardKind::Application);
    std::vector<HANDLE> workers;
    for (int i = 0; i < 16; ++i)
        workers.push_back(CreateThread(nullptr, 0, Worker, nullptr, 0, nullptr));
    Sleep(200);
    TVantorLogEvents events;
    size_t frames = 0;
    events.OnExceptionNotify = [&](TVantorExceptionRecord& record, bool& handle) {
        eventAt = Now();
        frames = record.CallStack ? record.CallStack->Count() : 0;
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
    std::printf("uncaught exception to the exception event, 16 other threads running: %.1f ms "
                "(median of 21; %zu call-stack entries)\n",
                Median(times), frames);
    stopWorkers = true;
    WaitForMultipleObjects(static_cast<DWORD>(workers.size()), workers.data(), TRUE, INFINITE);
    for (HANDLE worker : workers)
        CloseHandle(worker);
    LibraryDone();
    HookEngineFinalization();
    return 0;
}
