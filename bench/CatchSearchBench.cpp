// CatchSearchBench: what one search for the catching frame costs next to a
// plain throw and catch, with three frames between the thrower and the catch.
// The search runs where a raise hook would: in the throwing frame, just before
// the throw.
#include "report/content/MemoryAccess.h"
#include "report/intercept/CatchingFrames.h"

#include "bench/BenchClock.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct TBase {
    virtual ~TBase() = default;
};
struct TDerived : TBase {};

volatile int sink;
bool searchFirst = false;
bool caught = true;
TCatchSearchOptions options;

[[gnu::noinline]] void RaiseHook(const std::type_info& type, void* object) {
    TCatchSearchOptions o = options;
    o.SkipFrames = 1;
    caught = FindCatchingFrame(type, object, o).Caught() && caught;
    sink = sink + 1;
}

[[gnu::noinline]] void Thrower(bool throwIt) {
    TDerived object;
    if (searchFirst)
        RaiseHook(typeid(TDerived), &object);
    if (throwIt)
        throw object;
    sink = sink + 1;
}

[[gnu::noinline]] void Middle(bool throwIt) {
    Thrower(throwIt);
    sink = sink + 1;
}

[[gnu::noinline]] void Outer(bool throwIt) {
    Middle(throwIt);
    sink = sink + 1;
}

[[gnu::noinline]] void CatchTyped(bool throwIt) {
    try {
        Outer(throwIt);
    } catch (const TBase&) {
        sink = sink + 1;
    }
}

[[gnu::noinline]] void CatchAll(bool throwIt) {
    try {
        Outer(throwIt);
    } catch (...) {
        sink = sink + 1;
    }
}

// One batch of calls, in microseconds a call.
double Batch(void (*catcher)(bool), bool throwIt, bool search, TReadableRegion region) {
    searchFirst = search;
    options.ReadableRegion = region;
    constexpr int kBatch = 500;
    const double t0 = Now();
    for (int i = 0; i < kBatch; ++i)
        catcher(throwIt);
    return (Now() - t0) / kBatch * 1e6;
}

double Median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

void Report(const char* kind, void (*catcher)(bool)) {
    catcher(true); // the unwinder sorts its tables on the first throw
    // The four kinds take turns, so that a slower stretch of the machine
    // falls on all of them.
    std::vector<double> bare, withSearch, searchOnly, unchecked;
    for (int round = 0; round < 101; ++round) {
        bare.push_back(Batch(catcher, true, false, nullptr));
        withSearch.push_back(Batch(catcher, true, true, ReadableRegion));
        searchOnly.push_back(Batch(catcher, false, true, ReadableRegion));
        unchecked.push_back(Batch(catcher, false, true, nullptr));
    }
    const double b = Median(bare), w = Median(withSearch);
    std::printf("%s, 3 frames between thrower and catch: throw %.2f us, throw and search %.2f us "
                "(%.2f times), the search alone %.2f us (%.2f us without the region test)\n",
                kind, b, w, w / b, Median(searchOnly), Median(unchecked));
}

} // namespace

int main() {
    Report("catch (const Base&)", CatchTyped);
    Report("catch (...)", CatchAll);
    return caught ? 0 : 1;
}
