/*
 * Connects the portable debug-block readers to a running Windows module. A block is looked for
 * first in the module's VLDATA resource, then at the end of the module's file on disk.
 * LoadModuleDebugBlock reads whichever is found and logs a warning for a damaged one.
 * LoadModuleDebugInfo turns the result into the module's record, asking the module for a password
 * when the block has a check. The password export answers from a provider kept in the library's
 * shared state.
 */
#include "report/content/DebugInfo.h"

#include "framework/WinHandles.h"
#include "report/config/VantorLogOptionsEx.h"
#include "report/content/DebugBlock.h"
#include "report/content/MemoryAccess.h"
#include "report/intercept/InternalErrorLog.h"
#include "report/intercept/LibraryState.h"

#include <cstring>

namespace {

bool ReadAt(HANDLE file, uint64_t offset, void* buffer, DWORD size) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    DWORD read = 0;
    // Succeeds only on a full read; a short read at the end of the file counts as failure.
    return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
           ReadFile(file, buffer, size, &read, nullptr) && read == size;
}

// The tail form is read whole; this bounds what a hostile length can ask for.
constexpr uint32_t kMaxTailBlock = 64u << 20;

// A module's "VantorLog_PasswordRequestEvent": fills a counted string of at most
// capacity characters.
using TPasswordRequest = void (*)(char* counted, int capacity);

std::string RequestPassword(HMODULE module) {
    auto request = reinterpret_cast<TPasswordRequest>(
        reinterpret_cast<void*>(GetProcAddress(module, "VantorLog_PasswordRequestEvent")));
    // A module without the export gets the empty password, the same as a handler that throws.
    if (!request)
        return "";
    char counted[256] = {};
    try {
        request(counted, 255);
    } catch (...) {
        return ""; // a module's handler that fails gives no password
    }
    // The first byte is the length, read unsigned, so up to 255 characters fit after it in the
    // 256-byte buffer.
    return std::string(counted + 1, static_cast<uint8_t>(counted[0]));
}

} // namespace

bool ModuleDebugResource(HMODULE module, const uint8_t*& data, size_t& size) {
    HRSRC info = FindResourceA(module, "VLDATA", MAKEINTRESOURCEA(10) /* RT_RCDATA */);
    HGLOBAL loaded = info ? LoadResource(module, info) : nullptr;
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    if (!bytes)
        return false;
    data = static_cast<const uint8_t*>(bytes);
    size = SizeofResource(module, info);
    // A resource that exists but lacks the marker counts as none.
    return IsDebugResource(data, size);
}

bool ModuleDebugTail(HMODULE module, std::vector<uint8_t>& block) {
    char path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
    // A result of MAX_PATH means the path was cut short and could not name the file.
    if (n == 0 || n >= MAX_PATH)
        return false;
    TFileHandle file(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size;
    if (!file || !GetFileSizeEx(file.Get(), &size) || size.QuadPart < 8)
        return false;
    uint32_t trailer[2];
    // The last 8 bytes are the block's length and then the marker, read in the host's byte order.
    if (!ReadAt(file.Get(), static_cast<uint64_t>(size.QuadPart) - 8, trailer, 8) ||
        trailer[1] != kDebugDataMagic)
        return false;
    const uint32_t length = trailer[0];
    if (length > kMaxTailBlock || length > static_cast<uint64_t>(size.QuadPart) - 8)
        return false;
    // The 8 trailer bytes stay at the block's end because ReadDebugTail looks for the length and
    // the marker there. Example: a 1000-byte file with length 200 reads bytes 792..999.
    block.resize(static_cast<size_t>(length) + 8);
    return ReadAt(file.Get(), static_cast<uint64_t>(size.QuadPart) - 8 - length, block.data(),
                  static_cast<DWORD>(block.size()));
}

bool HasDebugData(HMODULE module) {
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (ModuleDebugResource(module, data, size))
        return true;
    std::vector<uint8_t> tail;
    return ModuleDebugTail(module, tail);
}

bool LoadModuleDebugBlock(HMODULE module, TVantorModuleOptions& options, bool lines,
                          TDebugData& data) {
    std::string error;
    const uint8_t* resource = nullptr;
    size_t size = 0;
    std::vector<uint8_t> tail;
    bool read;
    // The tail is tried only when no resource is found, so a module that has both uses its
    // resource.
    if (ModuleDebugResource(module, resource, size))
        read = ReadDebugResource(resource, size, options, lines, data, error);
    else if (ModuleDebugTail(module, tail))
        read = ReadDebugTail(tail.data(), tail.size(), options, lines, data, error);
    else
        return false; // no block at all: nothing to say
    // A block that is there but damaged is worth a warning: its module's lines or
    // options are missing from reports.
    const std::string problem = read ? data.LineTableWarning : error;
    if (!problem.empty()) {
        char path[MAX_PATH] = {};
        GetModuleFileNameA(module, path, MAX_PATH);
        Warning(TVantorLogErrorCode::eeNone,
                std::string("[DebugInfo] The debug data of \"") + path + "\": " + problem);
    }
    return read;
}

bool LoadModuleDebugInfo(HMODULE module, TVantorModuleOptions& options, bool lines,
                         TModuleDebugInfo& debug) {
    // Reset before reading, so a reused record keeps no table or index from an earlier load.
    debug.DebugVersion = 505;
    debug.CompilationDate = 0;
    debug.DebugStream.reset();
    debug.LineIndex = TLineIndex();
    TDebugData data;
    if (!LoadModuleDebugBlock(module, options, lines, data))
        return false;
    debug.DebugVersion = data.Version;
    debug.CompilationDate = data.CompilationDate;
    if (!lines)
        return true;
    // The key is built whether or not the password matches; NamesReadable records whether it did.
    if (data.HasPasswordCheck) {
        debug.ModulePassword = RequestPassword(module);
        debug.NamesReadable = PasswordMatches(data, debug.ModulePassword);
        debug.NameKey = TCipherKey(debug.ModulePassword);
    }
    // A table whose units do not fit in it is not kept: no lookup could use it.
    if (data.HasLineTable && IndexLineTable(data.LineTable.data(), data.LineTable.size(),
                                            data.Version, debug.LineIndex)) {
        // DebugStream is created only here, and FindLineInfo returns false without it, so a table
        // that fails to index is never searched.
        debug.DebugStream = std::make_unique<TMemoryStream>();
        debug.DebugStream->WriteBuffer(data.LineTable.data(), data.LineTable.size());
    }
    return true;
}

bool FindLineInfo(const TModuleDebugInfo& debug, HMODULE base, uintptr_t address, TLineInfo& info) {
    if (!debug.DebugStream)
        return false;
    TLineLookup lookup;
    lookup.Names.Version = debug.DebugVersion;
    lookup.Names.NamesReadable = debug.NamesReadable;
    lookup.Names.Key = debug.NameKey;
    // Addresses are handled as 32-bit values, so the base and the address are cut to 32 bits.
    lookup.ModuleBase = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base));
    // Code bytes are read straight from this process's memory, after IsReadable confirms the
    // range.
    lookup.ReadCode = [](uint32_t at, uint8_t* bytes, size_t count) {
        const void* code = reinterpret_cast<const void*>(static_cast<uintptr_t>(at));
        if (!IsReadable(code, count))
            return false;
        std::memcpy(bytes, code, count);
        return true;
    };
    const std::vector<uint8_t>& table = debug.DebugStream->Bytes();
    return FindLineInfo(table.data(), table.size(), debug.LineIndex, lookup,
                        static_cast<uint32_t>(address), info);
}

void* FindSymbolByID(uint8_t id) {
    HMODULE library = LibraryModule();
    const uint8_t* data = nullptr;
    size_t size = 0;
    uint32_t address = 0;
    // Only the library module's resource is searched, not the tail of its file.
    if (!ModuleDebugResource(library, data, size) ||
        !FindSymbol(data, size, id, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(library)),
                    address))
        return nullptr;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

void* FindSymbolByID(uint8_t id, const char* libraryName, const char* procedureName) {
    if (void* address = FindSymbolByID(id))
        return address;
    HMODULE library = GetModuleHandleA(libraryName);
    // GetModuleHandleA finds only a library that is already loaded; for any other name the result
    // is null.
    return library ? reinterpret_cast<void*>(GetProcAddress(library, procedureName)) : nullptr;
}

void SetPasswordProvider(std::string (*provider)()) {
    VantorLogState().PasswordProvider = provider;
}

// The password request of the module that holds the library: what the
// registered provider gives, cut to the buffer.
extern "C" __declspec(dllexport) void VantorLog_PasswordRequestEvent(char* counted, int capacity) {
    // The caller must supply capacity + 1 bytes: one length byte and up to capacity characters. No
    // terminator is written.
    if (!counted || capacity < 0)
        return;
    std::string password;
    if (auto provider = VantorLogState().PasswordProvider.load()) {
        try {
            password = provider();
        } catch (...) {
            password.clear(); // a failing provider gives no password
        }
    }
    // Capacity is clamped to 255 so the length fits in one count byte. Example: a 300-character
    // password with capacity 255 is cut to 255 characters.
    size_t length =
        std::min<size_t>(password.size(), static_cast<size_t>(std::clamp(capacity, 0, 255)));
    counted[0] = static_cast<char>(length);
    std::memcpy(counted + 1, password.data(), length);
}
