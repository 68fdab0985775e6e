/*
 * Predicts, before a throw, which frame would catch the exception, by walking the stack with
 * _Unwind_Backtrace and reading each frame's LSDA the way the personality routine's search phase
 * does. FindCatchingFrame sets up a TWalk. VisitFrame skips frames, bounds each table through
 * TReadableMemory::Extent, and hands a TLsdaReader to ExamineFrame. ExamineFrame finds the call
 * site and follows its chain of action records, testing catch types through TThrownObject.
 * ReadValue decodes DWARF-encoded values, and TReadableMemory remembers up to four regions for one
 * search. A parse failure becomes Corrupt instead of a read outside the table.
 */
#include "report/intercept/CatchingFrames.h"

#include "framework/Classes.h"

#include <cstring>
#include <unwind.h>

namespace {

// DWARF pointer encodings: the value's format in the low nibble, what it is
// relative to in bits 4 to 6, and a pointer to the value in bit 7.
constexpr uint8_t kOmit = 0xFF;
constexpr uint8_t kFormat = 0x0F;
constexpr uint8_t kApplication = 0x70;
constexpr uint8_t kIndirect = 0x80;
constexpr uint8_t kAbsolute = 0x00, kPcRelative = 0x10, kTextRelative = 0x20, kDataRelative = 0x30,
                  kFunctionRelative = 0x40;

// Bytes of a fixed-size format; 0 for LEB128 and formats that do not exist.
size_t FormatSize(uint8_t encoding) {
    // For example, 0x1B (pc-relative, signed 4 bytes) has the format 0x0B and gives 4.
    switch (encoding & kFormat) {
    case 0x00: // pointer
    case 0x08: // signed pointer
        return sizeof(void*);
    case 0x02:
    case 0x0A:
        return 2;
    case 0x03:
    case 0x0B:
        return 4;
    case 0x04:
    case 0x0C:
        return 8;
    default:
        return 0;
    }
}

// Decodes only the format bits; the caller applies any base or indirection. Fixed sizes are
// little-endian: the bytes 0x34 0x12 as a 2-byte value give 0x1234.
bool ReadValue(TByteReader& r, uint8_t encoding, uint64_t& value) {
    const uint8_t format = encoding & kFormat;
    if (format == 0x01)
        return r.ReadULEB128(value);
    if (format == 0x09) {
        int64_t s;
        if (!r.ReadSLEB128(s))
            return false;
        value = static_cast<uint64_t>(s);
        return true;
    }
    const size_t size = FormatSize(encoding);
    const bool isSigned = (format & 0x08) != 0;
    if (size == 0)
        return false;
    const uint8_t* p = r.View(size);
    if (!p)
        return false;
    uint64_t v = 0;
    for (size_t i = size; i-- > 0;)
        v = v << 8 | p[i];
    // Sign extension: the signed 2-byte value FE FF reads as 0xFFFE, its top bit is set, and OR
    // with ~0 << 16 gives the 64-bit -2.
    if (isSigned && size < 8 && (v >> (size * 8 - 1)) != 0)
        v |= ~uint64_t{0} << (size * 8);
    value = v;
    return true;
}

// A 64-bit value as an address: on a 32-bit target it must be a 32-bit
// value, unsigned or sign-extended (an offset backwards).
bool FitsAddress(uint64_t value) {
    if constexpr (sizeof(uintptr_t) >= 8)
        return true;
    const uint64_t high = value >> 32;
    return high == 0 || high == 0xFFFFFFFF;
}

} // namespace

bool TReadableMemory::Find(uintptr_t address, uintptr_t& end) {
    // Cached regions are checked first, so repeated reads in one table do not ask the region test
    // again.
    for (unsigned i = 0; i < count_; ++i)
        if (address >= seen_[i].Begin && address < seen_[i].End) {
            end = seen_[i].End;
            return true;
        }
    uintptr_t begin = 0, stop = 0;
    // A region that does not actually contain address is refused.
    if (!region_(reinterpret_cast<const void*>(address), begin, stop) || address < begin ||
        address >= stop)
        return false;
    // The first regions seen are the tables' and types' own; later ones take the last place.
    seen_[count_ < 4 ? count_++ : 3] = {begin, stop};
    end = stop;
    return true;
}

bool TReadableMemory::Readable(uintptr_t address, size_t length) {
    if (address == 0)
        return false;
    // A zero length is checked as one byte, and a range that wraps past the top of memory is
    // refused.
    if (length == 0)
        length = 1;
    if (address + length < address)
        return false;
    if (!region_)
        return true;
    // A range may span adjacent regions: 0x10 bytes at 0x1FF0 in a region ending at 0x2000 leave
    // 0x10 more, which must start a region at 0x2000.
    while (length > 0) {
        uintptr_t end;
        if (!Find(address, end))
            return false;
        const size_t here = end - address;
        if (here >= length)
            return true;
        address = end;
        length -= here;
    }
    return true;
}

size_t TReadableMemory::Extent(uintptr_t address, size_t cap) {
    if (address == 0)
        return 0;
    // True when address + cap - 1 would wrap; on 32 bits, 0xFFFFFF00 with a cap of 1 MiB is
    // clipped to 0x100.
    if (cap > 0 && cap - 1 > UINTPTR_MAX - address)
        cap = UINTPTR_MAX - address + 1; // up to the top of the address space
    if (!region_)
        return cap;
    // One region only: a table lies within its section, and asking for every
    // region after it would cost more than the walk.
    uintptr_t end;
    if (!Find(address, end))
        return 0;
    const size_t extent = end - address;
    return extent < cap ? extent : cap;
}

bool TLsdaReader::Open() {
    TByteReader r(bytes_, size_);
    uint8_t landingPadEncoding;
    if (!r.ReadU8(landingPadEncoding))
        return false;
    if (landingPadEncoding != kOmit) {
        // Only read past: the search needs to know that a landing pad exists, not where.
        uint64_t base;
        // Application bits above function-relative are refused.
        if ((landingPadEncoding & kApplication) > kFunctionRelative ||
            !ReadValue(r, landingPadEncoding, base))
            return false;
    }
    if (!r.ReadU8(typeEncoding_))
        return false;
    if (typeEncoding_ != kOmit) {
        uint64_t offset;
        // A type encoding without a fixed size is refused, because ReadCatchType divides by the
        // entry size and steps entries by it.
        if (!r.ReadULEB128(offset) || offset > r.Remaining() || FormatSize(typeEncoding_) == 0)
            return false;
        // An offset from the table's start: the base that the catch-type entries lie before.
        typeTableEnd_ = r.Position() + static_cast<size_t>(offset);
    }
    uint64_t length;
    // Call-site values must be plain: no base, no indirection, and ULEB128 or a fixed size.
    if (!r.ReadU8(callSiteEncoding_) || callSiteEncoding_ == kOmit ||
        (callSiteEncoding_ & (kApplication | kIndirect)) != 0 ||
        ((callSiteEncoding_ & kFormat) != 0x01 && FormatSize(callSiteEncoding_) == 0) ||
        !r.ReadULEB128(length) || length > r.Remaining())
        return false;
    callSites_ = r.Position();
    actions_ = callSites_ + static_cast<size_t>(length);
    // The type table base may not lie before the action table, so ActionLimit() - actions_ cannot
    // underflow.
    return typeEncoding_ == kOmit || typeTableEnd_ >= actions_;
}

TCallSiteLookup TLsdaReader::FindCallSite(uint64_t offset, TCallSite& site) const {
    TByteReader r(bytes_ + callSites_, actions_ - callSites_);
    // A linear scan. With a record [0x10, +0x8), offset 0x14 gives 4 < 8 and is Found; offset
    // 0x20, followed by a record starting at 0x30, is Missing.
    while (!r.AtEnd()) {
        TCallSite s;
        if (!ReadValue(r, callSiteEncoding_, s.Start) ||
            !ReadValue(r, callSiteEncoding_, s.Length) ||
            !ReadValue(r, callSiteEncoding_, s.LandingPad) || !r.ReadULEB128(s.Action))
            return TCallSiteLookup::Corrupt;
        if (offset < s.Start)
            return TCallSiteLookup::Missing;
        // Comparing the difference avoids overflowing Start + Length.
        if (offset - s.Start < s.Length) {
            site = s;
            return TCallSiteLookup::Found;
        }
    }
    return TCallSiteLookup::Missing;
}

bool TLsdaReader::ReadAction(uint64_t position, int64_t& filter, bool& hasNext,
                             uint64_t& next) const {
    // Records and their next links must stay inside the action area.
    const size_t limit = ActionLimit() - actions_;
    TByteReader r(bytes_ + actions_, limit);
    int64_t f, displacement;
    if (position >= limit || !r.Seek(static_cast<size_t>(position)) || !r.ReadSLEB128(f))
        return false;
    // The displacement counts from its own field.
    const auto here = static_cast<int64_t>(r.Position());
    if (!r.ReadSLEB128(displacement))
        return false;
    // The next record must lie in [0, limit): with here = 5, a displacement of -5 gives 0 and is
    // accepted, while -6 is refused.
    if (displacement != 0 &&
        (displacement < -here || displacement >= static_cast<int64_t>(limit) - here))
        return false;
    filter = f;
    hasNext = displacement != 0;
    next = hasNext ? static_cast<uint64_t>(here + displacement) : 0;
    return true;
}

bool TLsdaReader::ReadTypeEntry(size_t offset, uintptr_t& value) const {
    TByteReader r(bytes_, size_);
    uint64_t raw;
    if (!r.Seek(offset) || !ReadValue(r, typeEncoding_, raw) || !FitsAddress(raw))
        return false;
    // Checked before any base is applied, so a null entry is never turned into a non-null address.
    if (raw == 0) { // catch (...): no base is added to a null entry
        value = 0;
        return true;
    }
    uintptr_t base = 0;
    switch (typeEncoding_ & kApplication) {
    case kAbsolute:
        break;
    case kPcRelative:
        base = reinterpret_cast<uintptr_t>(bytes_ + offset);
        break;
    case kTextRelative:
        base = bases_.Text;
        break;
    case kDataRelative:
        base = bases_.Data;
        break;
    case kFunctionRelative:
        base = bases_.Function;
        break;
    default:
        return false;
    }
    // A relative encoding whose base is unknown does not decode.
    if ((typeEncoding_ & kApplication) != kAbsolute && base == 0)
        return false;
    // Wrapping addition lets a sign-extended raw value count backwards from the base.
    uintptr_t address = base + static_cast<uintptr_t>(raw);
    if (typeEncoding_ & kIndirect) {
        // The stored pointer is read only after the region test allows it.
        if (!memory_.Readable(address, sizeof address))
            return false;
        std::memcpy(&address, reinterpret_cast<const void*>(address), sizeof address);
    }
    value = address;
    return true;
}

bool TLsdaReader::ReadCatchType(uint64_t filter, uintptr_t& type) const {
    if (typeEncoding_ == kOmit || filter == 0)
        return false;
    const size_t entry = FormatSize(typeEncoding_);
    // The entries may not reach below the action table. With 4-byte entries, a base at 100 and
    // actions at 60, filters up to 10 are allowed; filter 3 reads the entry at 88.
    if (filter > (typeTableEnd_ - actions_) / entry)
        return false;
    return ReadTypeEntry(typeTableEnd_ - static_cast<size_t>(filter) * entry, type);
}

bool TLsdaReader::ThrowListStart(int64_t filter, size_t& position) const {
    if (typeEncoding_ == kOmit || filter >= 0)
        return false;
    // Filter -n: the list starts n - 1 bytes past the type table's base.
    const auto offset = static_cast<uint64_t>(-(filter + 1));
    // Filter -1 gives offset 0, which is the type table base itself; the list must start inside
    // the table.
    if (offset >= size_ - typeTableEnd_)
        return false;
    position = typeTableEnd_ + static_cast<size_t>(offset);
    return true;
}

bool TLsdaReader::ReadTypeIndex(size_t& position, uint64_t& index) const {
    TByteReader r(bytes_, size_);
    if (!r.Seek(position) || !r.ReadULEB128(index))
        return false;
    // Moves past the index, so repeated calls walk the list.
    position = r.Position();
    return true;
}

TFrameAction ExamineFrame(TLsdaReader& lsda, uintptr_t ip, uintptr_t regionStart,
                          const TThrownTypeTest& test) {
    // An ip below its region start cannot have a call site.
    if (!lsda.Open() || ip < regionStart)
        return TFrameAction::Corrupt;
    TCallSite site;
    switch (lsda.FindCallSite(ip - regionStart, site)) {
    case TCallSiteLookup::Missing:
        return TFrameAction::Terminate;
    case TCallSiteLookup::Corrupt:
        return TFrameAction::Corrupt;
    case TCallSiteLookup::Found:
        break;
    }
    // No landing pad means the runtime does nothing here, whatever the action says.
    if (site.LandingPad == 0)
        return TFrameAction::None;
    if (site.Action == 0)
        return TFrameAction::Cleanup;
    // Action holds 1 + the record's offset; 0 was handled above.
    uint64_t position = site.Action - 1;
    bool cleanup = false;
    // A chain visits a record at most once: a longer one runs in a circle.
    for (size_t step = 0, steps = lsda.MaxActionRecords(); step < steps; ++step) {
        int64_t filter;
        bool hasNext;
        uint64_t next;
        if (!lsda.ReadAction(position, filter, hasNext, next))
            return TFrameAction::Corrupt;
        if (filter > 0) {
            uintptr_t type;
            if (!lsda.ReadCatchType(static_cast<uint64_t>(filter), type))
                return TFrameAction::Corrupt;
            // A null type entry is catch (...).
            if (type == 0)
                return TFrameAction::CatchAll;
            const TTypeMatch match = test.Catches(type);
            if (match == TTypeMatch::Yes)
                return TFrameAction::TypedCatch;
            if (match == TTypeMatch::Unreadable)
                return TFrameAction::Corrupt;
        } else if (filter < 0) {
            // A throw list ("throw(A, B)"): a type it does not list ends in std::terminate.
            size_t at;
            if (!lsda.ThrowListStart(filter, at))
                return TFrameAction::Corrupt;
            bool listed = false;
            // Ends at a 0 index, on a match, or when a read fails past the table's end.
            while (!listed) {
                uint64_t index = 0;
                uintptr_t type = 0;
                if (!lsda.ReadTypeIndex(at, index))
                    return TFrameAction::Corrupt;
                if (index == 0)
                    break;
                if (!lsda.ReadCatchType(index, type))
                    return TFrameAction::Corrupt;
                // A null entry in a throw list lists nothing.
                const TTypeMatch match = type == 0 ? TTypeMatch::No : test.Catches(type);
                if (match == TTypeMatch::Unreadable)
                    return TFrameAction::Corrupt;
                listed = match == TTypeMatch::Yes;
            }
            if (!listed)
                return TFrameAction::Terminate;
        } else {
            // Filter 0 is a cleanup: the chain goes on, and a later catch still takes precedence.
            cleanup = true;
        }
        if (!hasNext)
            return cleanup ? TFrameAction::Cleanup : TFrameAction::None;
        position = next;
    }
    // More steps than records means the chain runs in a circle.
    return TFrameAction::Corrupt;
}

namespace {

// The runtime's own matching, as its personality routine calls it, on a catch
// type whose object and virtual table are readable.
class TThrownObject final : public TThrownTypeTest {
public:
    TThrownObject(const std::type_info& type, void* object, TReadableMemory& memory)
        : type_(type), object_(object), memory_(memory) {}

    TTypeMatch Catches(uintptr_t catchType) const override {
        // The catch type's own bytes and what they point at are checked before the runtime is
        // allowed to touch them.
        if (!memory_.Readable(catchType, sizeof(std::type_info)))
            return TTypeMatch::Unreadable;
        // Itanium layout: the virtual table, then the name.
        uintptr_t table, name;
        std::memcpy(&table, reinterpret_cast<const void*>(catchType), sizeof table);
        std::memcpy(&name, reinterpret_cast<const void*>(catchType + sizeof table), sizeof name);
        // The matching below calls through the virtual table, so a stretch of its entries must be
        // readable.
        if (!memory_.Readable(table, 8 * sizeof(void*)) || !memory_.Readable(name, 1))
            return TTypeMatch::Unreadable;
        const auto* type = reinterpret_cast<const std::type_info*>(catchType);
        if (!object_)
            return *type == type_ ? TTypeMatch::Yes : TTypeMatch::No;
        // A pointer is matched by its value, an object by its address.
        void* adjusted = type_.__is_pointer_p() ? *static_cast<void**>(object_) : object_;
        return type->__do_catch(&type_, &adjusted, 1) ? TTypeMatch::Yes : TTypeMatch::No;
    }

private:
    const std::type_info& type_;
    void* object_;
    TReadableMemory& memory_;
};

// The walk's state, passed to VisitFrame through _Unwind_Backtrace's argument.
struct TWalk {
    const TCatchSearchOptions& Options;
    TReadableMemory& Memory;
    const TThrownObject& Thrown;
    // Frames still to pass over; it counts down and these frames are not examined.
    unsigned long long Skip;
    TCatchSearch Result;
};

void Decide(TCatchSearch& r, TSearchEnd end, uintptr_t start, uintptr_t ip) {
    r.End = end;
    r.FunctionStart = start;
    r.IP = ip;
}

_Unwind_Reason_Code VisitFrame(_Unwind_Context* context, void* argument) {
    auto& walk = *static_cast<TWalk*>(argument);
    TCatchSearch& r = walk.Result;
    int beforeInstruction = 0;
    const uintptr_t ip = _Unwind_GetIPInfo(context, &beforeInstruction);
    if (ip == 0)
        return _URC_END_OF_STACK;
    if (walk.Skip > 0) {
        --walk.Skip;
        return _URC_NO_REASON;
    }
    // Skipped frames are not counted. Past the limit, a catch already found is kept as the result.
    if (++r.FramesExamined > kMaxFrames) {
        if (!r.Caught())
            r.End = TSearchEnd::TooDeep;
        return _URC_END_OF_STACK;
    }
    const auto* lsda = static_cast<const uint8_t*>(_Unwind_GetLanguageSpecificData(context));
    if (!lsda)
        return _URC_NO_REASON;
    const uintptr_t start = _Unwind_GetRegionStart(context);
    TFrameAction action;
    try { // a processor fault may come back as a C++ exception: it ends the walk
        const TEhBases bases{_Unwind_GetTextRelBase(context), _Unwind_GetDataRelBase(context),
                             start};
        // The table is read only as far as its readable region reaches, and at most kMaxLsdaBytes.
        const size_t size = walk.Memory.Extent(reinterpret_cast<uintptr_t>(lsda), kMaxLsdaBytes);
        TLsdaReader reader(lsda, size, bases, walk.Memory);
        // A return address lies after its call, except in a frame a signal interrupted.
        action = ExamineFrame(reader, beforeInstruction ? ip : ip - 1, start, walk.Thrown);
    } catch (...) {
        action = TFrameAction::Corrupt;
    }
    switch (action) {
    case TFrameAction::None:
    case TFrameAction::Cleanup:
        return _URC_NO_REASON;
    case TFrameAction::CatchAll:
    case TFrameAction::TypedCatch:
        // Only the first catching frame decides; later ones are only counted.
        if (r.CatchingFrames++ == 0) {
            Decide(r, TSearchEnd::Caught, start, ip);
            r.Kind = action == TFrameAction::CatchAll ? TCatchKind::CatchAll : TCatchKind::Typed;
            const TCatchRoutines& routines = walk.Options.Routines;
            if (routines.SafecallWrapper != 0 && start == routines.SafecallWrapper)
                r.RaiseKind = TRaiseKind::Safecall;
            if (routines.CapturePoint != 0 && start == routines.CapturePoint) {
                // Carried to the calling thread: the frames further out do not matter.
                r.RaiseKind = TRaiseKind::Synchronized;
                return _URC_END_OF_STACK;
            }
        }
        // With the default of 1, the walk stops at the first catching frame.
        return r.CatchingFrames >= walk.Options.MaxCatchingFrames ? _URC_END_OF_STACK
                                                                  : _URC_NO_REASON;
    case TFrameAction::Terminate:
    case TFrameAction::Corrupt:
        // After a catch, a later frame that terminates or does not parse leaves the decision as it
        // is but still ends the walk.
        if (!r.Caught())
            Decide(r,
                   action == TFrameAction::Terminate ? TSearchEnd::Terminate : TSearchEnd::Corrupt,
                   start, ip);
        return _URC_END_OF_STACK;
    }
    return _URC_END_OF_STACK;
}

} // namespace

// Not inlined: its frame is the first the walk meets, and is skipped (a test
// checks that the walk then starts at the caller).
[[gnu::noinline]] TCatchSearch FindCatchingFrame(const std::type_info& thrownType,
                                                 void* thrownObject,
                                                 const TCatchSearchOptions& options) {
    TReadableMemory memory(options.ReadableRegion);
    const TThrownObject thrown(thrownType, thrownObject, memory);
    // One for this function's own frame, plus the caller's SkipFrames.
    TWalk walk{options, memory, thrown, 1ull + options.SkipFrames, {}};
    // The walk's return code is not used; the result is in walk.Result.
    _Unwind_Backtrace(VisitFrame, &walk);
    return walk.Result;
}
