// Will a C++ exception about to be thrown be caught, and by which frame? The
// unwinder's first phase done by hand: the current thread's frames are walked
// outward and each frame's exception table (its LSDA: call sites, action
// records, catch types) is read through bounds. Portable: libgcc's unwinder
// serves both trees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <typeinfo>

// The readable stretch [begin, end) of memory that holds address; false when
// address may not be read (MemoryAccess's ReadableRegion on Win32).
using TReadableRegion = bool (*)(const void* address, uintptr_t& begin, uintptr_t& end);

// What the search may read: how far each exception table reaches, and what
// the tables point at (indirect type entries, catch types). Asked of a region
// test, whose answers are remembered for one search; without one every read
// is taken as allowed.
class TReadableMemory {
public:
    explicit TReadableMemory(TReadableRegion region) : region_(region) {}
    bool Readable(uintptr_t address, size_t length);
    // How many bytes from address on may be read within its region, at most cap.
    size_t Extent(uintptr_t address, size_t cap);

private:
    bool Find(uintptr_t address, uintptr_t& end);

    struct TRange {
        uintptr_t Begin, End;
    };
    TReadableRegion region_;
    TRange seen_[4] = {};
    unsigned count_ = 0;
};

// Bases of the relative pointer encodings; 0 where unknown (such an entry
// does not decode).
struct TEhBases {
    uintptr_t Text = 0;
    uintptr_t Data = 0;
    uintptr_t Function = 0;
};

// One call-site record: offsets from the frame's region start, the landing
// pad (0: none) and the action (0: cleanup only, else 1 + the record's offset
// in the action table).
struct TCallSite {
    uint64_t Start = 0;
    uint64_t Length = 0;
    uint64_t LandingPad = 0;
    uint64_t Action = 0;
};

enum class TCallSiteLookup { Found, Missing, Corrupt };

// One LSDA read through bounds: nothing is read outside its size, and reads
// it points at elsewhere go through the readable-memory test.
class TLsdaReader {
public:
    // bytes: the table where it lies in memory (pc-relative entries count from
    // there); size: how many bytes from there may be read.
    TLsdaReader(const uint8_t* bytes, size_t size, const TEhBases& bases, TReadableMemory& memory)
        : bytes_(bytes), size_(size), bases_(bases), memory_(memory) {}

    // Reads the header; false when it does not parse.
    bool Open();
    // The record covering offset from the region start. Missing: the runtime
    // would terminate (the records are sorted, the search stops at the first
    // that starts past offset, as the runtime's does).
    TCallSiteLookup FindCallSite(uint64_t offset, TCallSite& site) const;
    // The action record at position (from the action table's start): its
    // filter and, when hasNext, the next record's position.
    bool ReadAction(uint64_t position, int64_t& filter, bool& hasNext, uint64_t& next) const;
    // The catch type of a positive filter: the type_info's address, 0 for catch (...).
    bool ReadCatchType(uint64_t filter, uintptr_t& type) const;
    // Where the throw list (a function's "throw(A, B)") of a negative filter starts: type
    // indices (ULEB128) up to a 0, read one by one with ReadTypeIndex.
    bool ThrowListStart(int64_t filter, size_t& position) const;
    bool ReadTypeIndex(size_t& position, uint64_t& index) const;
    // A bound on the records a chain of actions can visit.
    size_t MaxActionRecords() const { return (ActionLimit() - actions_) / 2 + 1; }

private:
    bool ReadTypeEntry(size_t offset, uintptr_t& value) const;
    // Action records lie between the call sites and the type table.
    size_t ActionLimit() const { return typeEncoding_ == 0xFF ? size_ : typeTableEnd_; }

    const uint8_t* bytes_;
    size_t size_;
    TEhBases bases_;
    TReadableMemory& memory_;
    uint8_t callSiteEncoding_ = 0;
    uint8_t typeEncoding_ = 0xFF;
    size_t typeTableEnd_ = 0; // the type table's base: entries lie before it
    size_t callSites_ = 0, actions_ = 0;
};

enum class TTypeMatch { No, Yes, Unreadable };

// Does a catch clause of this type (its type_info's address) take the exception?
class TThrownTypeTest {
public:
    virtual TTypeMatch Catches(uintptr_t catchType) const = 0;

protected:
    ~TThrownTypeTest() = default;
};

enum class TFrameAction : uint8_t {
    None,       // no landing pad for this instruction
    Cleanup,    // destructors and the like only: the exception goes on
    CatchAll,   // catch (...)
    TypedCatch, // a catch clause whose type takes the exception
    Terminate,  // no record (a noexcept region), or a throw list that refuses it
    Corrupt     // the table does not parse
};

// What a frame does with an exception in flight at ip (the instruction's own
// address, not the return address after it).
TFrameAction ExamineFrame(TLsdaReader& lsda, uintptr_t ip, uintptr_t regionStart,
                          const TThrownTypeTest& test);

// The raise kinds of the handling flow.
enum class TRaiseKind : uint8_t { Normal = 0, Safecall = 1, Synchronized = 2 };

// The handler kinds a catching frame is counted as.
enum class TCatchKind : uint8_t { None = 0, CatchAll = 1, Typed = 2 };

enum class TSearchEnd : uint8_t {
    Caught,
    EndOfStack, // no frame catches, or a frame without unwind data ends the walk
    Terminate,  // the runtime would call std::terminate at the deciding frame
    Corrupt,    // the deciding frame's table does not parse
    TooDeep     // more frames than any sane stack holds
};

// Function starts of the runtime's routines whose catching frame means more
// than "caught" (0: none given).
struct TCatchRoutines {
    uintptr_t SafecallWrapper = 0; // RaiseKind Safecall when its frame catches first
    uintptr_t CapturePoint = 0;    // the synchronised call's capture point: RaiseKind Synchronized
};

struct TCatchSearchOptions {
    // Frames of the caller's own to leave out, the caller's first (a raise
    // hook passes 1 for itself).
    unsigned SkipFrames = 0;
    // The walk goes on past the first catching frame until this many are counted.
    unsigned MaxCatchingFrames = 1;
    TCatchRoutines Routines;
    // Bounds the tables and what they point at; without it a table may be read
    // up to kMaxLsdaBytes and pointers are followed unchecked.
    TReadableRegion ReadableRegion = nullptr;
};

// A table larger than any function's.
constexpr size_t kMaxLsdaBytes = 1 << 20;
constexpr unsigned kMaxFrames = 1 << 17;

struct TCatchSearch {
    TSearchEnd End = TSearchEnd::EndOfStack;
    TCatchKind Kind = TCatchKind::None; // the first catching frame's
    TRaiseKind RaiseKind = TRaiseKind::Normal;
    // The deciding frame: the first catching one, or the one that terminates
    // or does not parse. IP is the return address into it.
    uintptr_t FunctionStart = 0;
    uintptr_t IP = 0;
    unsigned CatchingFrames = 0; // at most MaxCatchingFrames
    unsigned FramesExamined = 0;

    bool Caught() const { return CatchingFrames > 0; }
};

// Searches the current thread's frames, from the caller's outward, for one
// that catches an exception of thrownType. thrownObject is the exception
// object as __cxa_throw receives it (for a pointer type, where the pointer is
// stored); the runtime's own matching needs it to reach virtual bases. Without
// it a typed catch counts only for the thrown type itself. Never throws, yet is
// not declared noexcept: a call of a noexcept function may have no record in
// its caller's table, and the caller's own frame could then not be read.
TCatchSearch FindCatchingFrame(const std::type_info& thrownType, void* thrownObject,
                               const TCatchSearchOptions& options);
