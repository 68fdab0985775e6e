/*
 * Builds call stacks by scanning raw stack memory 4 bytes at a time, from the stack pointer up to
 * a capped top. Each value is taken as a possible return address, and the 7 bytes before it must
 * decode as a call. Each hit is resolved through the module's line table, or else through its
 * exports, into a TVantorDebugInfo entry appended to a TVantorStackList. For a direct call, the
 * procedure it calls is also added, following an import jump stub when there is one. After the
 * scan, FilterNewEntries works only on this walk's entries: in design-time mode it removes
 * unresolved and library entries, and in every mode it blanks repeated addresses. Addresses are
 * handled as 32-bit values throughout.
 */
#include "report/content/CallStack.h"

#include "framework/ResourceStream.h"
#include "report/content/CallStackRules.h"
#include "report/content/DebugInfo.h"
#include "report/content/MemoryAccess.h"
#include "report/content/ModuleList.h"
#include "report/intercept/Trampoline.h"

#include <cstring>

namespace {

// Does no check of its own; every caller tests Readable first.
uint32_t Read32(uintptr_t address) {
    return LoadU32(reinterpret_cast<const uint8_t*>(address));
}

bool Readable(uintptr_t address, size_t length) {
    return IsReadable(reinterpret_cast<const void*>(address), length);
}

// The list takes ownership of the resolved entry.
void Append(TVantorStackList& list, uintptr_t address, uint32_t threadId, bool running) {
    auto entry = std::make_unique<TVantorDebugInfo>();
    ResolveAddress(address, threadId, running, *entry);
    list.Add(std::move(entry));
}

// The export whose range [address, address + size] holds the address.
const TVantorFunctionInfo* ExportHolding(const TVantorFunctionsList& exports, uint32_t address) {
    // FindHoldingExport reads each export's address and size through the lambda and returns −1
    // when no range holds the address.
    const int64_t index = FindHoldingExport(
        exports.Count(),
        [&](size_t i) { return std::make_pair(exports[i]->Address, exports[i]->Size); }, address);
    return index < 0 ? nullptr : exports[static_cast<size_t>(index)];
}

// The entries for one slot holding value: the call before it, and for a direct
// call the procedure it called.
void ExamineSlot(TVantorStackList& list, uint32_t value, uint32_t threadId, bool running) {
    // The 7-byte window ends at the return address: for value 0x401005, s is 0x400FFE.
    const uintptr_t s = static_cast<uint32_t>(value - 7);
    if (!Readable(s, 7))
        return;
    uint8_t before[7];
    std::memcpy(before, reinterpret_cast<const void*>(s), 7);
    uint32_t offset = 0;
    const TCallForm form = MatchCallForm(
        before, [](uint32_t pointer) { return Readable(pointer, 4); }, offset);
    if (form == kNoCall)
        return;
    if (form == kCallDirect) {
        int32_t displacement;
        // A 5-byte E8 call ends at value, so it starts at byte 2 of the window and its rel32
        // occupies bytes 3 to 6.
        std::memcpy(&displacement, before + 3, 4);
        // The displacement is relative to the next instruction: for value 0x401005 and
        // displacement 0x10, target is 0x401015.
        uintptr_t target = static_cast<uint32_t>(value + static_cast<uint32_t>(displacement));
        if (!Readable(target, 1))
            return;
        uint8_t stub[8];
        if (Readable(target, 8)) {
            std::memcpy(stub, reinterpret_cast<const void*>(target), 8);
            // For an import jump stub, the 4 bytes at target + 2 point to the slot that holds the
            // imported procedure's real address.
            const uint32_t slot = Read32(target + 2);
            if (IsImportJumpStub(stub) && Readable(slot, 4))
                target = Read32(slot);
        }
        // The called procedure is added only when 5 bytes are readable there and its first byte is
        // not 0xE8.
        if (Readable(target, 5) && *reinterpret_cast<const uint8_t*>(target) != 0xE8)
            Append(list, target, threadId, running);
    }
    // The call site itself, added after the called procedure.
    Append(list, s + offset, threadId, running);
}

// Kinds 2 to 4 carry a symbol.
bool Resolved(const TVantorDebugInfo& entry) {
    return entry.Kind >= kExportName && entry.Kind <= kLineInfo;
}

HMODULE ModuleHandleOf(const TVantorDebugInfo& entry) {
    return entry.Module ? entry.Module->Handle : nullptr;
}

void FilterNewEntries(TVantorStackList& list, size_t first, uintptr_t startAddress) {
    if (DesignTimeMode()) {
        const HMODULE library = LibraryModule();
        const bool startInLibrary =
            startAddress && ModuleOfAddress(reinterpret_cast<const void*>(startAddress)) == library;
        // Walking backwards means Delete never shifts an entry that has not been visited yet.
        for (size_t i = list.Count(); i-- > first;) {
            const TVantorDebugInfo& e = *list[i];
            const bool keep = Resolved(e) && (startInLibrary || ModuleHandleOf(e) != library) &&
                              e.ProcedureName.find("HandleException") == std::string::npos;
            if (!keep)
                list.Delete(i);
        }
    }
    // Of two resolved entries of one module at one address (next to each other,
    // or with one such entry between), only the later shows.
    if (list.Count() < first + 2)
        return;
    // The earlier entry is marked kNotResolved rather than deleted, so its index and later
    // comparisons stay valid; only two later resolved entries of the same module are checked.
    for (size_t i = list.Count() - 1; i-- > first;) {
        TVantorDebugInfo& e = *list[i];
        if (!Resolved(e))
            continue;
        int compared = 0;
        for (size_t j = i + 1; j < list.Count() && compared < 2; ++j) {
            const TVantorDebugInfo& next = *list[j];
            if (!Resolved(next) || ModuleHandleOf(next) != ModuleHandleOf(e))
                continue;
            ++compared;
            if (next.Address == e.Address) {
                e.Kind = kNotResolved;
                break;
            }
        }
    }
}

} // namespace

namespace {

// Kind 4 from the line table of the entry's module.
bool ResolveThroughLines(uintptr_t address, TVantorDebugInfo& entry) {
    TLineInfo info;
    // Fails when the entry has no module record; on failure nothing in the entry changes.
    if (!entry.Module || !FindLineInfo(*entry.Module, entry.Module->Handle, address, info))
        return false;
    entry.Kind = kLineInfo;
    entry.Address = info.Address;
    entry.UnitName = info.UnitName;
    entry.ClassName = info.ClassName;
    entry.ProcedureName = info.ProcedureName;
    entry.Line = info.Line;
    entry.LineOffset = info.LineOffset;
    return true;
}

} // namespace

bool FindLineInfo(uintptr_t address, TVantorDebugInfo& entry) {
    // The old module record is restored on failure, so a miss leaves the entry as it was.
    TVantorModuleRecord previous = std::move(entry.Module);
    entry.Module = FindModuleByAddress(address);
    if (ResolveThroughLines(address, entry))
        return true;
    entry.Module = std::move(previous);
    return false;
}

void ResolveAddress(uintptr_t address, uint32_t threadId, bool running, TVantorDebugInfo& entry) {
    // Resets the whole entry first, so nothing from an earlier use stays behind.
    entry = TVantorDebugInfo();
    entry.Module = FindModuleByAddress(address);
    entry.Running = running;
    entry.ThreadID = threadId;
    if (ResolveThroughLines(address, entry))
        return;
    entry.Kind = kNotResolved;
    entry.Address = static_cast<uint32_t>(address);
    entry.Line = 0;
    if (!entry.Module)
        return;
    // With a module but no line info, the kind is at least kModuleOnly, raised by an export name
    // that splits into more.
    entry.Kind = kModuleOnly;
    if (const TVantorFunctionInfo* f =
            ExportHolding(entry.Module->Exports, static_cast<uint32_t>(address))) {
        TExportName name = SplitExportName(f->Name);
        if (name.Kind != kModuleOnly) {
            entry.Kind = name.Kind;
            entry.UnitName = name.UnitName;
            entry.ClassName = name.ClassName;
            entry.ProcedureName = name.ProcedureName;
        }
    }
}

void BuildCallStack(TVantorStackList& list, uintptr_t startAddress, uintptr_t stackPointer,
                    uintptr_t stackTop, bool running, uint32_t threadId) {
    // Marks where this walk's entries begin, so the filter leaves earlier walks in the list
    // untouched.
    const size_t first = list.Count();
    if (startAddress)
        Append(list, startAddress, threadId, running);
    // For example, stackPointer 0x12F000 with a far higher top scans only up to 0x148000, since
    // 102400 is 0x19000.
    if (stackPointer < stackTop && stackTop - stackPointer > kMaxStackScan)
        stackTop = stackPointer + kMaxStackScan;
    int budget = 0;
    // The second condition stops the loop if p wraps past the top of the address space.
    for (uintptr_t p = stackPointer; p <= stackTop && p >= stackPointer; p += 4) {
        try {
            // Readability is asked once per 400 bytes of stack, not per slot.
            if (budget <= 0)
                budget = Readable(p, 400) ? 400 : Readable(p, 4) ? 4 : 0;
            if (budget > 0)
                ExamineSlot(list, Read32(p), threadId, running);
        } catch (...) {
            budget = 0; // a fault in one slot: test the next one afresh
        }
        budget -= 4;
    }
    FilterNewEntries(list, first, startAddress);
}

// The caller owns the returned list.
std::unique_ptr<TVantorStackList> CreateCallStack(uintptr_t startAddress, uintptr_t stackPointer,
                                                  uintptr_t stackTop, bool running,
                                                  uint32_t threadId) {
    auto list = std::make_unique<TVantorStackList>();
    BuildCallStack(*list, startAddress, stackPointer, stackTop, running, threadId);
    return list;
}
