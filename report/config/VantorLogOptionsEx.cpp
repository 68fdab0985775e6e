/*
 * Publishes this module's log options to other modules of the same process through a named
 * shared-memory block, and reads such blocks back for a given module. The block's name comes from
 * the process id and the low 32 bits of a module handle, so writer and reader compute the same
 * name independently. The block's layout is a 32-bit length, a published byte, and then the saved
 * options. The shared VantorLogState holds the block's handle under PublicationLock, along with
 * the watchdog switch, the design-time flag and the activation record. Setting Enabled or
 * FreezeCheck on the library's own options starts or stops the freeze watchdog; the file also
 * finds a writable place for a log file.
 */
#include "report/config/VantorLogOptionsEx.h"

#include "framework/ResourceStream.h"
#include "framework/SysUtils.h"
#include "framework/WinHandles.h"
#include "report/intercept/LibraryState.h"

#include <cstring>
#include <vector>

namespace {

// LoadPublishedOptions builds the same name from a module handle it is given, so another module
// that passes this library's handle finds this block.
std::string OwnBlockName() {
    return PublicationBlockName(
        GetCurrentProcessId(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(LibraryModule())));
}

// Replaces the block with one holding the given data, preceded by its size.
bool Publish(const std::vector<uint8_t>& data) {
    // The lock covers both the release and the re-creation, so a concurrent Publish or
    // ReleasePublication cannot interleave with this one.
    TVantorLogState& state = VantorLogState();
    TLockGuard held(state.PublicationLock);
    // While the old handle is held, CreateFileMappingA with the same name would open the existing
    // object at its old size instead of making one of the new size.
    state.Publication.Reset(); // the previous block goes first
    // Four bytes for the length prefix, then the data: a 1-byte payload gives a 5-byte block.
    const DWORD size = static_cast<DWORD>(data.size() + 4);
    TKernelHandle mapping(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size,
                                             OwnBlockName().c_str()));
    if (!mapping)
        return false;
    TMappedView view(MapViewOfFile(mapping.Get(), FILE_MAP_WRITE, 0, 0, size));
    if (!view)
        return false;
    const uint32_t length = static_cast<uint32_t>(data.size());
    // The length is the data's size, which counts the published byte written first by
    // PublishChanges; LoadPublishedOptions reads it back as a U32.
    std::memcpy(view.Get(), &length, 4);
    std::memcpy(static_cast<uint8_t*>(view.Get()) + 4, data.data(), data.size());
    // Only the mapping handle is kept, and that keeps the named object alive; on either failure
    // above, Publication stays empty after the earlier Reset.
    state.Publication = std::move(mapping);
    return true;
}

// OPEN_ALWAYS creates a missing file, so its earlier existence is recorded first and a file made
// only by this test is deleted again.
bool CanOpenReadWrite(const std::string& name) {
    bool existed = GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES;
    TFileHandle file(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return false;
    file.Reset();
    if (!existed)
        DeleteFileA(name.c_str());
    return true;
}

// CreateDirectoryA fails when the folder already exists, so that case counts as success only if
// the path really is a directory.
bool EnsureFolder(const std::string& folder) {
    if (CreateDirectoryA(folder.c_str(), nullptr))
        return true;
    DWORD attributes = GetFileAttributesA(folder.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The name after the last '\\', '/' or ':'; for example, "C:\\logs\\a.log" gives "a.log", and
// "C:a.log" also gives "a.log".
std::string FilePart(const std::string& name) {
    size_t delimiter = name.find_last_of("\\/:");
    return delimiter == std::string::npos ? name : name.substr(delimiter + 1);
}

} // namespace

// Asks which module holds this function's own code.
HMODULE LibraryModule() {
    return ModuleOfAddress(reinterpret_cast<const void*>(&LibraryModule));
}

void SetDesignTimeMode(bool designTime) {
    VantorLogState().DesignTimeMode = designTime;
}

bool DesignTimeMode() {
    return VantorLogState().DesignTimeMode;
}

void SetFreezeWatchdogSwitch(void (*watchdogSwitch)(bool run)) {
    VantorLogState().FreezeWatchdogSwitch = watchdogSwitch;
}

// An empty module file name never matches.
bool TVantorModuleOptionsEx::ModuleHoldsLibrary() const {
    if (ModuleFileName().empty())
        return false;
    return GetModuleHandleA(ModuleFileName().c_str()) == LibraryModule();
}

// The block holds a byte 1, which marks it as published, followed by the saved options; a failed
// Publish is not reported.
void TVantorModuleOptionsEx::PublishChanges() {
    TMemoryStream stream;
    const uint8_t published = 1;
    stream.WriteBuffer(&published, 1);
    SaveToStream(stream);
    Publish(stream.Bytes());
}

// Options of other modules take the base behaviour; for the library's own options an unchanged
// value does nothing.
void TVantorModuleOptionsEx::SetEnabled(bool value) {
    if (!ModuleHoldsLibrary()) {
        TVantorModuleOptions::SetEnabled(value);
        return;
    }
    if (value == Enabled())
        return;
    StoreEnabled(value);
    WatchdogOptionChanged();
}

void TVantorModuleOptionsEx::SetFreezeCheck(bool value) {
    if (!ModuleHoldsLibrary()) {
        TVantorModuleOptions::SetFreezeCheck(value);
        return;
    }
    if (value == FreezeCheck())
        return;
    StoreFreezeCheck(value);
    WatchdogOptionChanged();
}

// The switch gets Enabled && FreezeCheck: with Enabled true and FreezeCheck false, it receives
// false and the watchdog stops.
void TVantorModuleOptionsEx::WatchdogOptionChanged() {
    if (auto watchdogSwitch = VantorLogState().FreezeWatchdogSwitch.load())
        watchdogSwitch(Enabled() && FreezeCheck());
    Changed();
}

bool CreateEmptyPublication() {
    // The single 0 byte is read as the published flag, which LoadPublishedOptions rejects.
    return Publish({0});
}

void ReleasePublication() {
    TVantorLogState& state = VantorLogState();
    TLockGuard held(state.PublicationLock);
    state.Publication.Reset();
}

bool LoadPublishedOptions(HMODULE module, TVantorModuleOptions& options, uint16_t version) {
    std::string name = PublicationBlockName(
        GetCurrentProcessId(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(module)));
    TKernelHandle mapping(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()));
    if (!mapping)
        return false;
    // Size 0 maps the whole object; VirtualQuery then gives the region size, which bounds what the
    // reader may read.
    TMappedView view(MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, 0));
    MEMORY_BASIC_INFORMATION info{};
    if (!view || !VirtualQuery(view.Get(), &info, sizeof info))
        return false;
    // The block says how much follows; believe it only as far as the view reaches.
    const auto* bytes = static_cast<const uint8_t*>(view.Get());
    TByteReader reader(bytes, info.RegionSize);
    uint32_t length = 0;
    uint8_t published = 0;
    // Remaining is measured after the 4-byte length, and the length must count at least the
    // published byte.
    if (!reader.ReadU32(length) || length > reader.Remaining() || length < 1 ||
        !reader.ReadU8(published) || published == 0)
        return false;
    // The other module may write its block again at any time: what is read is a
    // copy of it.
    const std::vector<uint8_t> copy(bytes + 5, bytes + 4 + length);
    options.LoadWholeFromBytes(copy.data(), copy.size(), version);
    return true;
}

std::string TVantorModuleOptions::LogFileName(const std::string& name) const {
    char computer[16] = {};
    DWORD size = sizeof computer;
    // On failure the computer name is left empty.
    if (!GetComputerNameA(computer, &size))
        computer[0] = '\0';
    return LogFileName(name, computer);
}

bool WritableLocation(const std::string& fileName, bool perProgram, std::string& result) {
    if (CanOpenReadWrite(fileName)) {
        result = fileName;
        return true;
    }
    char profile[MAX_PATH] = {};
    DWORD n = GetEnvironmentVariableA("UserProfile", profile, MAX_PATH);
    // A return of 0 means the variable is missing, and MAX_PATH or more means it did not fit;
    // either way the root "\\" is used.
    std::string folder = (n == 0 || n >= MAX_PATH) ? std::string("\\") : std::string(profile);
    if (folder.empty() || folder.back() != '\\')
        folder += '\\';
    folder += "VantorLog";
    if (!EnsureFolder(folder))
        return false;
    if (perProgram) {
        char program[MAX_PATH] = {};
        GetModuleFileNameA(nullptr, program, MAX_PATH);
        std::string part = FilePart(program);
        size_t dot = part.rfind('.');
        // The program's file name without its extension: "C:\\bin\\app.exe" gives a subfolder
        // "app".
        folder += "\\" + (dot == std::string::npos ? part : part.substr(0, dot));
        if (!EnsureFolder(folder))
            return false;
    }
    std::string candidate = folder + "\\" + FilePart(fileName);
    if (!CanOpenReadWrite(candidate))
        return false;
    result = candidate;
    return true;
}

void SetVantorLogActivation(bool active, TVantorModuleOptions* (*ownOptions)()) {
    TVantorLogState& state = VantorLogState();
    state.OwnModuleOptions = ownOptions;
    state.Activated = active;
}

TVantorModuleOptions& CurrentVantorLogOptions() {
    static const char kMessage[] =
        "\r\nCannot use 'CurrentVantorLogOptions' function without activate VantorLog.\r\n"
        "To activate VantorLog use the new IDE \"Project/VantorLog Options...\" menu.";
    TVantorLogState& state = VantorLogState();
    // Two different codes tell apart a library that was never activated from a module that has no
    // options record.
    if (!state.Activated)
        throw EAssertionFailed(kMessage, "ExceptionLog", 10570);
    auto ownOptions = state.OwnModuleOptions.load();
    TVantorModuleOptions* own = ownOptions ? ownOptions() : nullptr;
    if (!own)
        throw EAssertionFailed(kMessage, "ExceptionLog", 10572);
    return *own;
}
