// Real throws through real frames, in both trees: the innermost frame asks the
// search first, as a raise hook would, then throws; the handler that really
// catches must be the frame the search named. Where nothing catches, the search
// runs alone and a child process checks that the real throw ends in
// std::terminate. Every case runs in a thread of its own, so that no catch of
// the test runner lies further out.
#include "report/intercept/CatchingFrames.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <typeinfo>

#ifdef _WIN32
#include "report/content/MemoryAccess.h"
#else
#include <link.h>
#endif

namespace {

#ifdef _WIN32
const TReadableRegion kRegion = ReadableRegion;
#else
// The loaded segment that holds an address.
bool SegmentRegion(const void* address, uintptr_t& begin, uintptr_t& end) {
    struct TFound {
        uintptr_t Address, Begin = 0, End = 0;
    } found{reinterpret_cast<uintptr_t>(address)};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto& f = *static_cast<TFound*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& h = info->dlpi_phdr[i];
                const uintptr_t b = info->dlpi_addr + h.p_vaddr;
                if (h.p_type == PT_LOAD && (h.p_flags & PF_R) && f.Address >= b &&
                    f.Address < b + h.p_memsz) {
                    f.Begin = b;
                    f.End = b + h.p_memsz;
                    return 1;
                }
            }
            return 0;
        },
        &found);
    begin = found.Begin;
    end = found.End;
    return end != 0;
}
const TReadableRegion kRegion = SegmentRegion;
#endif

struct TBase {
    virtual ~TBase() = default;
};
struct TDerived : TBase {};
struct TOther {
    virtual ~TOther() = default;
};
// The caught base is not the first one: the object is adjusted.
struct TLeft {
    virtual ~TLeft() = default;
    int L = 1;
};
struct TRight {
    virtual ~TRight() = default;
    int R = 2;
};
struct TBoth : TLeft, TRight {};
// One shared virtual base, found through the object's virtual table.
struct TShared {
    virtual ~TShared() = default;
};
struct TViaOne : virtual TShared {};
struct TViaTwo : virtual TShared {};
struct TDiamond : TViaOne, TViaTwo {};
// Two bases of one type: catching that type is ambiguous.
struct TTwiceOne : TBase {};
struct TTwiceTwo : TBase {};
struct TTwice : TTwiceOne, TTwiceTwo {};
struct TPrivately : private TBase {};

struct TProbe {
    TCatchSearchOptions Options;
    TCatchSearch Search;
    bool Throw = true;
    uintptr_t CaughtBy = 0; // the handler that really caught: its function
};

using TStep = void (*)(TProbe&);

uintptr_t Address(TStep f) {
    return reinterpret_cast<uintptr_t>(f);
}

volatile int sink; // a use after each call: no call becomes a jump

// The raise hook's stand-in: called from the throwing frame, it leaves itself out.
[[gnu::noinline]] TCatchSearch RaiseHook(const std::type_info& type, void* object,
                                         TCatchSearchOptions options) {
    options.SkipFrames += 1;
    TCatchSearch search = FindCatchingFrame(type, object, options);
    sink = sink + 1;
    return search;
}

template <class T> T Make() {
    if constexpr (std::is_pointer_v<T>) {
        static std::remove_pointer_t<T> target;
        return &target;
    } else if constexpr (std::is_constructible_v<T, const char*>) {
        return T("thrown");
    } else {
        return T{};
    }
}

template <class T> [[gnu::noinline]] void Throw(TProbe& p) {
    T object = Make<T>();
    p.Search = RaiseHook(typeid(T), &object, p.Options);
    if (p.Throw)
        throw object;
    sink = sink + 1;
}

template <TStep Next> [[gnu::noinline]] void Pass(TProbe& p) {
    Next(p);
    sink = sink + 1;
}

template <TStep Next> [[gnu::noinline]] void PassNoexcept(TProbe& p) noexcept {
    Next(p);
    sink = sink + 1;
}

struct TGuard {
    ~TGuard() { sink = sink + 1; }
};

template <TStep Next> [[gnu::noinline]] void PassWithCleanup(TProbe& p) {
    TGuard guard;
    Next(p);
    sink = sink + 1;
}

template <class Caught, TStep Next> [[gnu::noinline]] void CatchBy(TProbe& p) {
    try {
        Next(p);
    } catch (Caught) {
        p.CaughtBy = Address(CatchBy<Caught, Next>);
    }
    sink = sink + 1;
}

template <TStep Next> [[gnu::noinline]] void CatchAll(TProbe& p) {
    try {
        Next(p);
    } catch (...) {
        p.CaughtBy = Address(CatchAll<Next>);
    }
    sink = sink + 1;
}

// The inner clause does not match, the outer one does, in one frame.
template <TStep Next> [[gnu::noinline]] void NestedTry(TProbe& p) {
    try {
        try {
            Next(p);
        } catch (const TOther&) {
            p.CaughtBy = 1;
        }
    } catch (const TBase&) {
        p.CaughtBy = Address(NestedTry<Next>);
    }
    sink = sink + 1;
}

// The thrower three frames below the frame that catches.
template <class T> constexpr TStep kDeep = Pass<Pass<Throw<T>>>;

struct TCase {
    const char* Name;
    TStep Run;
    TStep Catcher; // null: nothing catches
    TCatchKind Kind;
};

TCatchSearchOptions WithRegion() {
    TCatchSearchOptions options;
    options.ReadableRegion = kRegion;
    return options;
}

// Runs the case in a thread of its own; the search's verdict, and where the
// exception really went when it was thrown.
TProbe RunInThread(TStep run, TCatchSearchOptions options, bool throwIt) {
    TProbe p;
    p.Options = options;
    p.Throw = throwIt;
    std::thread([&] { run(p); }).join();
    return p;
}

const TCase kCaught[] = {
    {"catch (...)", CatchAll<kDeep<TDerived>>, CatchAll<kDeep<TDerived>>, TCatchKind::CatchAll},
    {"the same class", CatchBy<const TDerived&, kDeep<TDerived>>,
     CatchBy<const TDerived&, kDeep<TDerived>>, TCatchKind::Typed},
    {"a base class", CatchBy<const TBase&, kDeep<TDerived>>, CatchBy<const TBase&, kDeep<TDerived>>,
     TCatchKind::Typed},
    {"a pointer to a base", CatchBy<TBase*, kDeep<TDerived*>>, CatchBy<TBase*, kDeep<TDerived*>>,
     TCatchKind::Typed},
    {"a pointer to a const base", CatchBy<const TBase*, kDeep<TDerived*>>,
     CatchBy<const TBase*, kDeep<TDerived*>>, TCatchKind::Typed},
    {"the second base of two", CatchBy<TRight&, kDeep<TBoth>>, CatchBy<TRight&, kDeep<TBoth>>,
     TCatchKind::Typed},
    {"a shared virtual base", CatchBy<const TShared&, kDeep<TDiamond>>,
     CatchBy<const TShared&, kDeep<TDiamond>>, TCatchKind::Typed},
    {"runtime_error as std::exception", CatchBy<const std::exception&, kDeep<std::runtime_error>>,
     CatchBy<const std::exception&, kDeep<std::runtime_error>>, TCatchKind::Typed},
    {"an int", CatchBy<int, kDeep<int>>, CatchBy<int, kDeep<int>>, TCatchKind::Typed},
    {"the outer try of two in one frame", NestedTry<kDeep<TDerived>>, NestedTry<kDeep<TDerived>>,
     TCatchKind::Typed},
    {"the outer frame, past one that does not match",
     CatchBy<const TBase&, CatchBy<const TOther&, kDeep<TDerived>>>,
     CatchBy<const TBase&, CatchBy<const TOther&, kDeep<TDerived>>>, TCatchKind::Typed},
    {"past frames with cleanups only", CatchAll<PassWithCleanup<PassWithCleanup<Throw<TDerived>>>>,
     CatchAll<PassWithCleanup<PassWithCleanup<Throw<TDerived>>>>, TCatchKind::CatchAll},
};

const TCase kNotCaught[] = {
    {"a class that does not match", CatchBy<const TOther&, kDeep<TDerived>>, nullptr,
     TCatchKind::None},
    {"frames with cleanups only", PassWithCleanup<PassWithCleanup<Throw<TDerived>>>, nullptr,
     TCatchKind::None},
    {"a base reached twice", CatchBy<const TBase&, kDeep<TTwice>>, nullptr, TCatchKind::None},
    {"a private base", CatchBy<const TBase&, kDeep<TPrivately>>, nullptr, TCatchKind::None},
    {"a pointer to a derived class", CatchBy<TDerived*, kDeep<TBase*>>, nullptr, TCatchKind::None},
    {"another arithmetic type", CatchBy<long, kDeep<int>>, nullptr, TCatchKind::None},
};

[[noreturn]] void ReportTermination() {
    std::fputs("terminated\n", stderr);
    std::_Exit(3);
}

// In a child process: the real throw, in a thread with no catch further out.
void ThrowForReal(TStep run) {
    std::set_terminate(ReportTermination);
    RunInThread(run, WithRegion(), true);
    std::fputs("caught\n", stderr);
    std::_Exit(0);
}

} // namespace

TEST(CatchingFrames, TheFrameTheSearchNamesIsTheOneThatCatches) {
    for (const TCase& c : kCaught) {
        const TProbe p = RunInThread(c.Run, WithRegion(), true);
        EXPECT_TRUE(p.Search.Caught()) << c.Name;
        EXPECT_EQ(p.Search.End, TSearchEnd::Caught) << c.Name;
        EXPECT_EQ(p.Search.Kind, c.Kind) << c.Name;
        EXPECT_EQ(p.Search.RaiseKind, TRaiseKind::Normal) << c.Name;
        EXPECT_EQ(p.Search.CatchingFrames, 1u) << c.Name;
        EXPECT_EQ(p.Search.FunctionStart, Address(c.Catcher)) << c.Name;
        EXPECT_GT(p.Search.IP, p.Search.FunctionStart) << c.Name;
        EXPECT_EQ(p.CaughtBy, Address(c.Catcher)) << c.Name << ": where the runtime caught it";
    }
}

TEST(CatchingFrames, WithoutARegionTestTheTablesAreReadAllTheSame) {
    for (const TCase& c : kCaught) {
        const TProbe p = RunInThread(c.Run, TCatchSearchOptions{}, false);
        EXPECT_EQ(p.Search.FunctionStart, Address(c.Catcher)) << c.Name;
    }
}

TEST(CatchingFrames, NotCaughtWhereTheRuntimeTerminates) {
    for (const TCase& c : kNotCaught) {
        const TProbe p = RunInThread(c.Run, WithRegion(), false);
        EXPECT_FALSE(p.Search.Caught()) << c.Name;
        EXPECT_NE(p.Search.End, TSearchEnd::Caught) << c.Name;
        EXPECT_NE(p.Search.End, TSearchEnd::Corrupt) << c.Name;
        EXPECT_GE(p.Search.FramesExamined, 4u)
            << c.Name << ": the walk went past the test's frames";
        EXPECT_DEATH(ThrowForReal(c.Run), "terminated") << c.Name;
    }
}

TEST(CatchingFrames, ANoexceptFrameBetweenEndsTheWalk) {
    constexpr TStep run = CatchAll<Pass<PassNoexcept<Pass<Throw<TDerived>>>>>;
    const TProbe p = RunInThread(run, WithRegion(), false);
    EXPECT_FALSE(p.Search.Caught());
    EXPECT_EQ(p.Search.End, TSearchEnd::Terminate);
    EXPECT_EQ(p.Search.FunctionStart, Address(PassNoexcept<Pass<Throw<TDerived>>>));
    EXPECT_DEATH(ThrowForReal(run), "terminated");
}

TEST(CatchingFrames, SafecallWrapperAndCapturePointAreKnownByTheirStart) {
    // Stand-ins: two catch-all frames whose starts are passed in.
    constexpr TStep wrapper = CatchAll<kDeep<TDerived>>;
    constexpr TStep capture = CatchAll<kDeep<TOther>>;
    TCatchSearchOptions options = WithRegion();
    options.Routines = {Address(wrapper), Address(capture)};
    options.MaxCatchingFrames = 2;

    TProbe p = RunInThread(wrapper, options, true);
    EXPECT_EQ(p.Search.RaiseKind, TRaiseKind::Safecall);
    EXPECT_EQ(p.Search.Kind, TCatchKind::CatchAll);
    EXPECT_EQ(p.CaughtBy, Address(wrapper));

    p = RunInThread(capture, options, true);
    EXPECT_EQ(p.Search.RaiseKind, TRaiseKind::Synchronized);
    EXPECT_EQ(p.Search.CatchingFrames, 1u) << "the walk ends at the capture point";
    EXPECT_EQ(p.CaughtBy, Address(capture));

    // A frame of the program's own catches first: an ordinary raise.
    constexpr TStep inner = CatchBy<const TBase&, kDeep<TDerived>>;
    constexpr TStep wrapped = CatchAll<inner>;
    options.Routines = {Address(wrapped), 0};
    p = RunInThread(wrapped, options, true);
    EXPECT_EQ(p.Search.RaiseKind, TRaiseKind::Normal);
    EXPECT_EQ(p.Search.FunctionStart, Address(inner));
    EXPECT_EQ(p.Search.CatchingFrames, 2u) << "the wrapper counted second";
    EXPECT_EQ(p.CaughtBy, Address(inner));

    options.MaxCatchingFrames = 1;
    p = RunInThread(wrapped, options, false);
    EXPECT_EQ(p.Search.CatchingFrames, 1u);
}

namespace {

[[gnu::noinline]] void SearchHere(TProbe& p) {
    try {
        TDerived object;
        p.Search = FindCatchingFrame(typeid(TDerived), &object, p.Options);
        sink = sink + 1;
    } catch (...) {
        p.CaughtBy = 1;
    }
}

template <class Caught> [[gnu::noinline]] void SearchWithoutObject(TProbe& p) {
    try {
        p.Search = FindCatchingFrame(typeid(TDerived), nullptr, p.Options);
        sink = sink + 1;
    } catch (Caught) {
        p.CaughtBy = 1;
    }
}

} // namespace

TEST(CatchingFrames, TheWalkStartsAtTheCallerUnlessFramesAreSkipped) {
    TCatchSearchOptions options = WithRegion();
    TProbe p = RunInThread(SearchHere, options, false);
    EXPECT_EQ(p.Search.FunctionStart, Address(SearchHere));

    // Skipping the caller: the catch of the frame that calls it.
    constexpr TStep outer = CatchAll<SearchHere>;
    options.SkipFrames = 1;
    p = RunInThread(outer, options, false);
    EXPECT_EQ(p.Search.FunctionStart, Address(outer));
}

TEST(CatchingFrames, WithoutTheObjectOnlyTheThrownTypeItselfMatches) {
    const TCatchSearchOptions options = WithRegion();
    TProbe p = RunInThread(SearchWithoutObject<const TDerived&>, options, false);
    EXPECT_EQ(p.Search.FunctionStart, Address(SearchWithoutObject<const TDerived&>));
    p = RunInThread(SearchWithoutObject<const TBase&>, options, false);
    EXPECT_FALSE(p.Search.Caught());
}
