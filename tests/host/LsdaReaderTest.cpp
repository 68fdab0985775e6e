// Exception tables written by hand: what a frame does with an exception at each
// instruction, every pointer encoding of a catch type, and tables that do not
// parse. The tables are vectors of exactly their size, so that AddressSanitizer
// sees a read past one.
#include "report/intercept/CatchingFrames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

// Writes value as unsigned LEB128, seven bits per byte with the low bits first and the high bit
// set on every byte but the last; 300 gives 0xAC 0x02, and zero still gives one byte 0x00.
void Uleb(std::vector<uint8_t>& out, uint64_t value) {
    do {
        uint8_t byte = value & 0x7F;
        value >>= 7;
        out.push_back(value ? byte | 0x80 : byte);
    } while (value);
}

// Appends value as four little-endian bytes, lowest byte first, as the type entries of encoding
// 0x03 are read.
void U32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// One call-site record: Start and Length are offsets from the frame's start, LandingPad zero means
// none, and Action is one more than a byte offset into the action table, with zero meaning cleanup
// only.
struct TSite {
    uint64_t Start, Length, LandingPad, Action;
};

// Header (no landing-pad base), ULEB128 call sites, then the action records,
// the type entries (the last one first) and the throw lists.
std::vector<uint8_t> Lsda(uint8_t typeEncoding, const std::vector<TSite>& sites,
                          const std::vector<uint8_t>& actions, const std::vector<uint8_t>& types,
                          const std::vector<uint8_t>& throwLists) {
    std::vector<uint8_t> table;
    for (const TSite& s : sites) {
        Uleb(table, s.Start);
        Uleb(table, s.Length);
        Uleb(table, s.LandingPad);
        Uleb(table, s.Action);
    }
    // The call-site table's length, the records, the action table and the type entries; the type
    // table's base falls right after these bytes, so the throw lists appended later lie behind the
    // base.
    std::vector<uint8_t> afterCallSiteEncoding;
    Uleb(afterCallSiteEncoding, table.size());
    afterCallSiteEncoding.insert(afterCallSiteEncoding.end(), table.begin(), table.end());
    afterCallSiteEncoding.insert(afterCallSiteEncoding.end(), actions.begin(), actions.end());
    afterCallSiteEncoding.insert(afterCallSiteEncoding.end(), types.begin(), types.end());
    // 0xFF first says no landing-pad base follows, so call-site starts count from the frame's
    // start.
    std::vector<uint8_t> out = {0xFF, typeEncoding};
    // The offset counts from the byte after itself, so its own length never shifts the base: it
    // spans the call-site encoding byte plus everything up to the end of the type entries.
    if (typeEncoding != 0xFF)
        Uleb(out, 1 + afterCallSiteEncoding.size()); // to the type table's base
    out.push_back(0x01);
    out.insert(out.end(), afterCallSiteEncoding.begin(), afterCallSiteEncoding.end());
    out.insert(out.end(), throwLists.begin(), throwLists.end());
    return out;
}

// TAccepts answers Unreadable for kUnreadableType, which lets a table reach the Corrupt outcome
// through a type entry.
constexpr uintptr_t kTypeA = 0x1000, kTypeB = 0x2000, kUnreadableType = 0x3000;

// Stands in for the thrown exception's type test: Catches says whether a catch clause of the given
// type would take it.
class TAccepts final : public TThrownTypeTest {
public:
    explicit TAccepts(std::set<uintptr_t> types) : types_(std::move(types)) {}
    TTypeMatch Catches(uintptr_t type) const override {
        if (type == kUnreadableType)
            return TTypeMatch::Unreadable;
        return types_.count(type) ? TTypeMatch::Yes : TTypeMatch::No;
    }

private:
    std::set<uintptr_t> types_;
};

// Action records at positions 0 (types: 2), 2 (1, then 2), 4 (catch (...)),
// 6 (cleanup, then 1 and 2), 8 (a throw list of type 1), 10 (an empty
// throw list), 12 (type 4, unreadable).
const std::vector<uint8_t> kActions = {0x02, 0x00, 0x01, 0x7D, 0x03, 0x00, 0x00,
                                       0x7B, 0x7F, 0x00, 0x7D, 0x00, 0x04, 0x00};
// Type entry N sits N times four bytes before the type table's base, so entries are written from
// the highest index down; the zero entry 3 is what action records with filter 3 catch as catch
// (...).
std::vector<uint8_t> Types() {
    std::vector<uint8_t> types;
    U32(types, kUnreadableType); // entry 4
    U32(types, 0);               // 3: catch (...)
    U32(types, kTypeB);          // 2
    U32(types, kTypeA);          // 1
    return types;
}
// Throw lists behind the type base: the one at byte 0 names type 1 and ends at its 0x00, and the
// lone 0x00 at byte 2 is the empty list.
const std::vector<uint8_t> kThrowLists = {0x01, 0x00, 0x00};

std::vector<uint8_t> SampleLsda() {
    // Each record covers 16 bytes; the actions 3, 5, 7, 9, 11 and 13 reach the action records at
    // 2, 4, 6, 8, 10 and 12, and nothing covers 0x80 to 0x8F.
    return Lsda(0x03, // udata4, absolute
                {{0x10, 0x10, 0, 0},
                 {0x20, 0x10, 0x80, 0},
                 {0x30, 0x10, 0x80, 3},
                 {0x40, 0x10, 0x80, 5},
                 {0x50, 0x10, 0x80, 7},
                 {0x60, 0x10, 0x80, 9},
                 {0x70, 0x10, 0x80, 11},
                 {0x90, 0x10, 0x80, 13}},
                kActions, Types(), kThrowLists);
}

// Places the frame at kStart so that offset is the instruction's distance into it; a null region
// leaves memory unchecked.
TFrameAction Examine(const std::vector<uint8_t>& lsda, uintptr_t offset,
                     std::set<uintptr_t> accepted = {}, TEhBases bases = {},
                     TReadableRegion region = nullptr) {
    constexpr uintptr_t kStart = 0x400000;
    TReadableMemory memory(region);
    TLsdaReader reader(lsda.data(), lsda.size(), bases, memory);
    return ExamineFrame(reader, kStart + offset, kStart, TAccepts(std::move(accepted)));
}

} // namespace

TEST(LsdaReader, WhatAFrameDoesAtEachInstruction) {
    const std::vector<uint8_t> lsda = SampleLsda();
    using A = TFrameAction;
    struct TCase {
        uintptr_t Offset;
        std::set<uintptr_t> Accepted;
        TFrameAction Expected;
        const char* Why;
    };
    // Record bounds are half-open: 0x1F is still inside the record at 0x10, while 0x80 lies in the
    // gap between records and gives Terminate, as it does before the first and past the last.
    const TCase cases[] = {
        {0x05, {}, A::Terminate, "before the first record"},
        {0x10, {}, A::None, "no landing pad"},
        {0x1F, {kTypeA}, A::None, "the record's last byte"},
        {0x20, {}, A::Cleanup, "a landing pad without action"},
        {0x30, {}, A::None, "no catch clause of the chain matches"},
        {0x30, {kTypeB}, A::TypedCatch, "the chain's second clause"},
        {0x30, {kTypeA}, A::TypedCatch, "the chain's first clause"},
        {0x40, {}, A::CatchAll, "a null type entry"},
        {0x50, {}, A::Cleanup, "a cleanup, then clauses that do not match"},
        {0x50, {kTypeB}, A::TypedCatch, "past the cleanup"},
        {0x60, {kTypeA}, A::None, "a throw list that names the type lets it pass"},
        {0x60, {kTypeB}, A::Terminate, "a throw list that does not name it"},
        {0x70, {kTypeA}, A::Terminate, "an empty throw list"},
        {0x80, {}, A::Terminate, "between records"},
        {0x90, {}, A::Corrupt, "a type that cannot be read"},
        {0xA0, {}, A::Terminate, "past the last record"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(Examine(lsda, c.Offset, c.Accepted), c.Expected) << c.Why;
}

TEST(LsdaReader, TablesThatDoNotParse) {
    using A = TFrameAction;
    const std::vector<uint8_t> good = SampleLsda();
    struct TCase {
        std::vector<uint8_t> Lsda;
        uintptr_t Offset;
        const char* Why;
    };
    // Each table here differs from a parsable one in one point: a length or offset past the bytes,
    // an encoding such as pc-relative or aligned that the header does not allow, a LEB128 number
    // whose last byte keeps its continuation bit, or an action chain that loops or leaves the
    // action table.
    std::vector<TCase> cases = {
        {{}, 0x30, "empty"},
        {{0xFF}, 0x30, "no type encoding"},
        {std::vector<uint8_t>(good.begin(), good.begin() + 3), 0x30, "cut inside the header"},
        {{0xFF, 0x03, 0x7F, 0x01, 0x00}, 0x30, "type table base past the end"},
        {{0xFF, 0xFF, 0x01, 0x08, 0x00, 0x01}, 0x30, "call-site table past the end"},
        {{0xFF, 0xFF, 0x11, 0x00}, 0x30, "pc-relative call sites"},
        {{0xFF, 0xFF, 0x07, 0x00}, 0x30, "a format that does not exist"},
        {{0xFF, 0x01, 0x01, 0x01, 0x00}, 0x30, "LEB128 type entries have no size"},
        {{0xFF, 0xFF, 0x01, 0x03, 0x30, 0x10, 0x80}, 0x30, "a record cut short"},
        {{0x50, 0x00, 0xFF, 0x01, 0x00}, 0x30, "an aligned landing-pad base"},
        {Lsda(0x03, {{0x30, 0x10, 0x80, 40}}, kActions, Types(), kThrowLists), 0x30,
         "an action past the action table"},
        {Lsda(0x03, {{0x30, 0x10, 0x80, 1}}, {0x05, 0x00}, Types(), {}), 0x30,
         "a filter past the type table"},
        {Lsda(0xFF, {{0x30, 0x10, 0x80, 1}}, {0x01, 0x00}, {}, {}), 0x30,
         "a filter without a type table"},
        {Lsda(0x03, {{0x30, 0x10, 0x80, 1}}, {0x02, 0x7F}, Types(), {}), 0x30,
         "a chain that comes back to its own record"},
        {Lsda(0x03, {{0x30, 0x10, 0x80, 1}}, {0x01, 0x40}, Types(), {}), 0x30,
         "a next record before the action table"},
        {Lsda(0x03, {{0x30, 0x10, 0x80, 1}}, {0x77, 0x00}, Types(), {0x01, 0x00}), 0x30,
         "a throw list past the end"},
        {Lsda(0x03, {{0x30, 0x10, 0x80, 1}}, {0x7F, 0x00}, Types(), {0x09, 0x00}), 0x30,
         "a throw list naming a type past the table"},
        {Lsda(0x03, {{0x30, 0x10, 0x80, 1}}, {0x7F, 0x00}, Types(), {0x81}), 0x30,
         "a throw list that does not end"},
    };
    // The type table's base before the end of the call sites.
    std::vector<uint8_t> early = Lsda(0xFF, {{0x30, 0x10, 0x80, 0}}, {}, {}, {});
    // The type encoding is switched from none to udata4 and a zero offset is inserted after it,
    // which puts the type table's base on the call-site encoding byte, before the call sites end.
    early[1] = 0x03;
    early.insert(early.begin() + 2, 0x00);
    cases.push_back({early, 0x30, "type table inside the call sites"});
    for (const TCase& c : cases)
        EXPECT_EQ(Examine(c.Lsda, c.Offset, {kTypeA}), A::Corrupt) << c.Why;
    EXPECT_EQ(Examine(good, 0x30, {kTypeA}), A::TypedCatch) << "the table they were cut from";
    // An instruction before the frame's start cannot be in it.
    TReadableMemory memory(nullptr);
    TLsdaReader reader(good.data(), good.size(), {}, memory);
    // An instruction at 0x1000 in a frame starting at 0x2000 comes out Corrupt, not Terminate as
    // an instruction outside every record does.
    EXPECT_EQ(ExamineFrame(reader, 0x1000, 0x2000, TAccepts({})), A::Corrupt);
}

namespace {

// One type entry in the given encoding; its bytes follow the table's 6-byte head.
std::vector<uint8_t> OneType(uint8_t encoding, const std::vector<uint8_t>& entry) {
    // One action record, filter 1 with no next record, so the frame's only clause is type entry 1,
    // the single entry given.
    std::vector<uint8_t> actions = {0x01, 0x00};
    return Lsda(encoding, {{0x30, 0x10, 0x80, 1}}, actions, entry, {});
}

// Copies the value's bytes in the host's byte order, which the fixed-size encodings in these tests
// read back unchanged.
template <class T> std::vector<uint8_t> Bytes(T value) {
    std::vector<uint8_t> out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

// No throw lists are appended here, so the type base is the vector's end and the entry's bytes are
// its last entrySize bytes.
size_t EntryOffset(const std::vector<uint8_t>& lsda, size_t entrySize) {
    return lsda.size() - entrySize; // the only entry ends at the base
}

// Readable: [cellsBegin, cellsEnd) only.
uintptr_t cellsBegin, cellsEnd;
// Always reports [cellsBegin, cellsEnd) as the region, but calls only an address inside it
// readable.
bool CellsOnly(const void* address, uintptr_t& begin, uintptr_t& end) {
    begin = cellsBegin;
    end = cellsEnd;
    const auto a = reinterpret_cast<uintptr_t>(address);
    return a >= begin && a < end;
}

// Returns 0xDEAD when the entry cannot be read; without ok, a failed read also fails the test.
uintptr_t CatchType(const std::vector<uint8_t>& lsda, TEhBases bases = {},
                    TReadableRegion region = nullptr, bool* ok = nullptr) {
    TReadableMemory memory(region);
    TLsdaReader reader(lsda.data(), lsda.size(), bases, memory);
    uintptr_t type = 0xDEAD;
    // The && skips ReadCatchType when Open rejects the header, and the failure is reported the
    // same way.
    const bool read = reader.Open() && reader.ReadCatchType(1, type);
    if (ok)
        *ok = read;
    else
        EXPECT_TRUE(read);
    return read ? type : 0xDEAD;
}

} // namespace

TEST(LsdaReader, CatchTypesInEveryPointerEncoding) {
    const uintptr_t target = 0x12345678;
    // Encoding 0x00 is a pointer of the host's width, so the entry is written as uintptr_t.
    EXPECT_EQ(CatchType(OneType(0x00, Bytes<uintptr_t>(target))), target) << "absolute pointer";
    EXPECT_EQ(CatchType(OneType(0x02, Bytes<uint16_t>(0x5678))), 0x5678u) << "udata2";
    EXPECT_EQ(CatchType(OneType(0x0C, Bytes<int64_t>(target))), target) << "sdata8";

    // pc-relative: from the entry's own address, also backwards.
    for (const intptr_t distance : {intptr_t{0x100}, intptr_t{-0x100}}) {
        // 0x1B is pc-relative signed four bytes; the zero is a placeholder until the entry's final
        // address is known, and memcpy does not move the vector's data.
        std::vector<uint8_t> lsda = OneType(0x1B, Bytes<int32_t>(0));
        const uintptr_t entry = reinterpret_cast<uintptr_t>(lsda.data()) + EntryOffset(lsda, 4);
        const auto value = static_cast<int32_t>(distance);
        std::memcpy(lsda.data() + EntryOffset(lsda, 4), &value, 4);
        // The sum wraps modulo the address size, so the -0x100 case expects the entry's address
        // minus 0x100.
        EXPECT_EQ(CatchType(lsda), entry + static_cast<uintptr_t>(distance)) << "pc-relative";
    }

    // Indirect: the entry points at a cell that holds the type's address (here
    // a cell behind the table, in the same bytes).
    std::vector<uint8_t> indirect = OneType(0x9B, Bytes<int32_t>(4)); // the entry's last 4 bytes
    // The cell's offset is the table's size before the cell is appended, so the entry, whose four
    // bytes end at the base, points exactly at it with a value of 4.
    const size_t cell = indirect.size();
    const std::vector<uint8_t> cellBytes = Bytes<uintptr_t>(target);
    indirect.insert(indirect.end(), cellBytes.begin(), cellBytes.end());
    cellsBegin = reinterpret_cast<uintptr_t>(indirect.data()) + cell;
    cellsEnd = cellsBegin + sizeof(uintptr_t);
    {
        TReadableMemory memory(CellsOnly);
        // The reader's length stops before the cell, so the cell is reached only as memory, which
        // CellsOnly must report readable.
        TLsdaReader reader(indirect.data(), cell, {}, memory); // the table without the cell
        uintptr_t type = 0;
        ASSERT_TRUE(reader.Open() && reader.ReadCatchType(1, type));
        EXPECT_EQ(type, target) << "indirect through a readable cell";
    }
    // One byte short of a whole pointer, so the cell read fails even though its first bytes are
    // readable.
    cellsEnd = cellsBegin + sizeof(uintptr_t) - 1;
    {
        TReadableMemory memory(CellsOnly);
        TLsdaReader reader(indirect.data(), cell, {}, memory);
        uintptr_t type = 0;
        EXPECT_FALSE(reader.Open() && reader.ReadCatchType(1, type))
            << "a cell not wholly readable is not read";
    }

    // Relative to the bases the unwinder gives; unknown bases do not decode.
    bool ok = true;
    // The encodings below show the order: 0x23 (text-relative) adds the first base, 0x33
    // (data-relative) the second and 0x43 (function-relative) the third.
    const TEhBases bases{0x10000, 0x20000, 0x30000};
    EXPECT_EQ(CatchType(OneType(0x23, Bytes<uint32_t>(0x10)), bases), 0x10010u) << "text";
    EXPECT_EQ(CatchType(OneType(0x33, Bytes<uint32_t>(0x10)), bases), 0x20010u) << "data";
    EXPECT_EQ(CatchType(OneType(0x43, Bytes<uint32_t>(0x10)), bases), 0x30010u) << "function";
    // With default-constructed bases, a data-relative entry does not decode.
    CatchType(OneType(0x33, Bytes<uint32_t>(0x10)), {}, nullptr, &ok);
    EXPECT_FALSE(ok) << "data-relative without a data base";
    CatchType(OneType(0x53, Bytes<uint32_t>(0x10)), bases, nullptr, &ok);
    EXPECT_FALSE(ok) << "aligned is no type encoding";

    // A null entry is catch (...), whatever it would be relative to.
    EXPECT_EQ(CatchType(OneType(0x9B, Bytes<int32_t>(0)), {}, CellsOnly), 0u) << "null";
    // On a 32-bit host, a udata8 value of 2^32 does not fit an address and is rejected.
    if constexpr (sizeof(uintptr_t) == 4) {
        CatchType(OneType(0x04, Bytes<uint64_t>(0x100000000)), {}, nullptr, &ok);
        EXPECT_FALSE(ok) << "a value wider than an address";
    }
}

namespace {

// Three adjacent readable regions of 64 bytes, then one that is not; counts
// the questions asked.
alignas(64) uint8_t arena[4 * 64];
int regionQuestions;
// The first three 64-byte blocks of arena are regions of their own and the fourth is unreadable;
// for base+70, for example, begin is base+64 and end base+128.
bool ArenaRegions(const void* address, uintptr_t& begin, uintptr_t& end) {
    ++regionQuestions;
    const auto a = reinterpret_cast<uintptr_t>(address);
    const auto base = reinterpret_cast<uintptr_t>(arena);
    if (a < base || a >= base + 3 * 64)
        return false;
    begin = base + (a - base) / 64 * 64;
    end = begin + 64;
    return true;
}

} // namespace

TEST(ReadableMemory, ReadsAcrossRegionsAskingOnceForEach) {
    regionQuestions = 0;
    TReadableMemory memory(ArenaRegions);
    const auto base = reinterpret_cast<uintptr_t>(arena);
    // Bytes 60 to 67 take the first two regions, so both are asked about; the next two reads fall
    // inside them and ask nothing more, which leaves the count at 2.
    EXPECT_TRUE(memory.Readable(base + 60, 8)) << "across the first two";
    EXPECT_TRUE(memory.Readable(base + 10, 4));
    EXPECT_TRUE(memory.Readable(base + 70, 50));
    EXPECT_EQ(regionQuestions, 2) << "regions seen are remembered";
    // Bytes 188 to 195 reach the fourth block, which ArenaRegions refuses.
    EXPECT_FALSE(memory.Readable(base + 3 * 64 - 4, 8)) << "into the region that is not readable";
    EXPECT_FALSE(memory.Readable(0, 1));
    // Eight bytes from UINTPTR_MAX-2 would wrap past the top and are not readable.
    EXPECT_FALSE(memory.Readable(UINTPTR_MAX - 2, 8)) << "around the top of the address space";
    // Extent stops at the end of the address's own region: from base+8 that is 56 bytes, although
    // the next region is readable too.
    EXPECT_EQ(memory.Extent(base + 8, 1000), 64 - 8u) << "to the end of its region";
    EXPECT_EQ(memory.Extent(base + 8, 20), 20u);
    EXPECT_EQ(memory.Extent(base - 1, 100), 0u);

    // A null region makes every address readable; only the top of the address space limits Extent.
    TReadableMemory unchecked(nullptr);
    EXPECT_TRUE(unchecked.Readable(0x1000, 8));
    // From UINTPTR_MAX-9 up to UINTPTR_MAX inclusive there are ten bytes.
    EXPECT_EQ(unchecked.Extent(UINTPTR_MAX - 9, 100), 10u) << "up to the top";
}
