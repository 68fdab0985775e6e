// The module list on real modules: this program, the system's libraries and two
// libraries the build makes for these tests (tests/win32/probe).
#include "report/content/CallStack.h"
#include "report/content/DebugInfo.h"
#include "framework/Forms.h"
#include "report/content/ModuleList.h"
#include "report/intercept/InternalErrorLog.h"
#include "framework/WinHandles.h"

#include "tests/win32/TestFiles.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <cstring>
#include <fstream>
#include <set>

namespace {

// A linear search of the export list by exact name, returning null when no export has that name.
const TVantorFunctionInfo* ExportNamed(const TVantorModuleInfo& module, const std::string& name) {
    for (size_t i = 0; i < module.Exports.Count(); ++i)
        if (module.Exports[i]->Name == name)
            return module.Exports[i];
    return nullptr;
}

// Forgets the records, so the next lookup reads the module again.
void ForgetModules() {
    // Tests call this first so that records left by earlier tests cannot answer FindModule.
    ClearModuleList();
}

// A copy of a file under a new name, with a chosen last-write time.
void CopyWithTime(const std::string& from, const std::string& to, int hoursAgo) {
    // FALSE allows an existing copy to be overwritten, which the replacement test depends on.
    ASSERT_TRUE(CopyFileA(from.c_str(), to.c_str(), FALSE)) << from << " -> " << to;
    // The file is opened with FILE_WRITE_ATTRIBUTES only, which is all SetFileTime needs.
    TFileHandle file(CreateFileA(to.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
    // FILETIME counts 100-nanosecond units, so an hour is 3600 × 10,000,000 = 36,000,000,000. Two
    // hours ago subtracts 72,000,000,000.
    t.QuadPart -= static_cast<ULONGLONG>(hoursAgo) * 36000000000ull;
    FILETIME written{t.LowPart, t.HighPart};
    // Only the last-write time changes; the null arguments leave the creation and access times as
    // they are.
    ASSERT_TRUE(SetFileTime(file.Get(), nullptr, nullptr, &written));
}

// noinline keeps the function at an address of its own, which FindLineInfo can map back to this
// line.
__attribute__((noinline)) int ResolvedHere(int x) {
    return x + 1; // a line of this file that the test program's block knows
}

} // namespace

TEST(ModuleList, LibraryWithVersionExportsAndDebugData) {
    ForgetModules();
    const std::string path = TestFolder() + "\\ModuleProbe.dll";
    TModuleHandle probe(LoadLibraryA(path.c_str()));
    ASSERT_TRUE(probe);
    TVantorModuleRecord module = FindModule(probe.Get());
    ASSERT_NE(module, nullptr);
    // A second lookup returns the same pointer, so the record is made once and then reused.
    EXPECT_EQ(FindModule(probe.Get()), module) << "one record per module";
    EXPECT_EQ(module->Handle, probe.Get());
    EXPECT_STRCASEEQ(module->FileName.c_str(), path.c_str());
    EXPECT_EQ(module->Description, "VantorLog module probe");
    EXPECT_EQ(module->Version, "1.2.3.4");
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data));
    // The record's size is compared with the low 32 bits of the file size.
    EXPECT_EQ(module->Size, data.nFileSizeLow);
    EXPECT_EQ(module->Kind, kModuleKindLibrary);
    // TestFolder has no trailing backslash (paths add "\\" after it), so ModuleFolder is expected
    // without one either.
    EXPECT_STRCASEEQ(ModuleFolder(*module).c_str(), TestFolder().c_str());

    // Exports sorted by address, with the estimated routine lengths.
    ASSERT_EQ(module->Exports.Count(), 6u);
    // The addresses rise strictly, so no two exports share an address.
    for (size_t i = 1; i < module->Exports.Count(); ++i)
        EXPECT_LT(module->Exports[i - 1]->Address, module->Exports[i]->Address);
    const TVantorFunctionInfo* framed = ExportNamed(*module, "ProbeFramed");
    const TVantorFunctionInfo* plain = ExportNamed(*module, "ProbePlain");
    ASSERT_TRUE(framed && plain);
    EXPECT_EQ(framed->Address,
              reinterpret_cast<uintptr_t>(GetProcAddress(probe.Get(), "ProbeFramed")));
    EXPECT_EQ(framed->Size, 9u) << "up to pop ebp; ret, past the C3 bytes of its immediate";
    EXPECT_EQ(plain->Size, 7u);

    // Its own block: version, date, options, and a line table.
    EXPECT_EQ(module->DebugVersion, 505);
    EXPECT_GT(module->CompilationDate, 46000.0);
    EXPECT_EQ(module->Options->MailSubject(), "Probe library report");
    EXPECT_NE(module->DebugStream, nullptr);
}

TEST(ModuleList, VersionZeroRuntimePackageWithoutDebugData) {
    ForgetModules();
    TModuleHandle probe(LoadLibraryA((TestFolder() + "\\ModuleProbeZero.dll").c_str()));
    ASSERT_TRUE(probe);
    TVantorModuleRecord module = FindModule(probe.Get());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->Version, "") << "0.0.0.0 counts as no version";
    EXPECT_EQ(module->Description, "");
    EXPECT_EQ(module->Kind, kModuleKindRuntimePackage);
    EXPECT_FALSE(HasDebugData(probe.Get()));
    EXPECT_EQ(module->DebugVersion, 505);
    EXPECT_EQ(module->CompilationDate, 0.0);
    EXPECT_EQ(module->DebugStream, nullptr);
    TVantorDebugInfo entry;
    // ProbeAnswer exists as an export, yet without a line table no line information is found for
    // it.
    EXPECT_FALSE(FindLineInfo(
        reinterpret_cast<uintptr_t>(GetProcAddress(probe.Get(), "ProbeAnswer")), entry))
        << "no line table: the module stays passive";
}

TEST(ModuleList, TheProgramHasNoExportList) {
    ForgetModules();
    HMODULE program = GetModuleHandleA(nullptr);
    // This proves that the program exports something, so the empty list below comes from the
    // program's kind, not from a lack of exports.
    ASSERT_NE(GetProcAddress(program, "VantorLog_PasswordRequestEvent"), nullptr)
        << "the program does export something";
    TVantorModuleRecord module = FindModule(program);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->Kind, kModuleKindProgram);
    EXPECT_EQ(module->Exports.Count(), 0u);
    // 0x10 is not the handle of a loaded module, so no record is made.
    EXPECT_EQ(FindModule(reinterpret_cast<HMODULE>(0x10)), nullptr) << "not a loaded module";
}

TEST(ModuleList, AnExportBeforeTheCodeStartHasSizeOne) {
    ForgetModules();
    // A copy of the probe whose code range is said to begin at ProbePlain, so
    // that ProbeFramed lies before it.
    uint32_t plainRva = 0;
    {
        // The first load only measures ProbePlain's offset from the module base; the handle is
        // released at the end of the block.
        TModuleHandle probe(LoadLibraryA((TestFolder() + "\\ModuleProbe.dll").c_str()));
        ASSERT_TRUE(probe);
        plainRva = static_cast<uint32_t>(
            reinterpret_cast<uintptr_t>(GetProcAddress(probe.Get(), "ProbePlain")) -
            reinterpret_cast<uintptr_t>(probe.Get()));
    }
    const std::string copy = TempFolder() + "ModuleProbeShifted.dll";
    CopyWithTime(TestFolder() + "\\ModuleProbe.dll", copy, 0);
    {
        std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
        // Offset 60 of a PE file holds the offset of the PE signature. 24 bytes past it, after the
        // 4-byte signature and the 20-byte file header, comes the optional header, whose fields at
        // +4 and +20 are SizeOfCode and BaseOfCode.
        uint32_t peOffset = 0, codeSize = 0, codeBase = 0;
        file.seekg(60);
        file.read(reinterpret_cast<char*>(&peOffset), 4);
        file.seekg(peOffset + 24 + 4);
        file.read(reinterpret_cast<char*>(&codeSize), 4);
        file.seekg(peOffset + 24 + 20);
        file.read(reinterpret_cast<char*>(&codeBase), 4);
        // ProbePlain must lie after the code start, otherwise the shift below would be negative.
        ASSERT_GT(plainRva, codeBase);
        // Shrinking the size by the shift keeps the code range's end in place. For example, with
        // the base at 0x1000 and ProbePlain at 0x1040, the size drops by 0x40.
        codeSize -= plainRva - codeBase;
        file.seekp(peOffset + 24 + 4);
        file.write(reinterpret_cast<const char*>(&codeSize), 4);
        file.seekp(peOffset + 24 + 20);
        file.write(reinterpret_cast<const char*>(&plainRva), 4);
        ASSERT_TRUE(file.good());
    }
    {
        TModuleHandle shifted(LoadLibraryA(copy.c_str()));
        ASSERT_TRUE(shifted);
        TVantorModuleRecord module = FindModule(shifted.Get());
        ASSERT_NE(module, nullptr);
        const TVantorFunctionInfo* framed = ExportNamed(*module, "ProbeFramed");
        const TVantorFunctionInfo* plain = ExportNamed(*module, "ProbePlain");
        ASSERT_TRUE(framed && plain);
        // ProbeFramed now lies before the code start, so it gets the size 1, while ProbePlain
        // keeps its 7.
        EXPECT_EQ(framed->Size, 1u);
        EXPECT_EQ(plain->Size, 7u);
        // The record is forgotten before the copy is unloaded at the end of the block and then
        // deleted.
        ForgetModules();
    }
    DeleteFileA(copy.c_str());
}

TEST(ModuleList, AFileReplacedOnDiskGetsANewRecord) {
    ForgetModules();
    const std::string copy = TempFolder() + "ModuleProbeSwap.dll";
    // Marked two hours old, so the replacement written one hour old below has a later write time.
    CopyWithTime(TestFolder() + "\\ModuleProbe.dll", copy, 2);
    HMODULE first = LoadLibraryA(copy.c_str());
    ASSERT_NE(first, nullptr);
    TVantorModuleRecord before = FindModule(first);
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(before->Version, "1.2.3.4");
    EXPECT_EQ(before->DebugVersion, 505);
    const double firstTime = before->FileTime;
    // The library is freed so the copy on disk can be overwritten.
    FreeLibrary(first);

    // Rebuilt between two reports: another version, no debug data now.
    CopyWithTime(TestFolder() + "\\ModuleProbeZero.dll", copy, 1);
    TModuleHandle second(LoadLibraryA(copy.c_str()));
    ASSERT_TRUE(second);
    // After this call no record with the old version remains, and the next lookup reads the
    // replaced file.
    DropChangedModules();
    TVantorModuleRecord after = FindModule(second.Get());
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->Version, "");
    EXPECT_EQ(after->Kind, kModuleKindRuntimePackage);
    EXPECT_EQ(after->DebugStream, nullptr);
    EXPECT_GT(after->FileTime, firstTime);
    for (size_t i = 0; i < VantorModules().size(); ++i)
        EXPECT_NE(VantorModules()[i]->Version, "1.2.3.4") << "the old record is gone";
    // The copy is unloaded before the records are forgotten and the file deleted.
    second.Reset();
    ForgetModules();
    DeleteFileA(copy.c_str());
}

TEST(ModuleList, CompletionAddsEveryLoadedModuleSortedByHandle) {
    ForgetModules();
    // A record of a module unloaded since goes.
    HMODULE unloaded = LoadLibraryA((TestFolder() + "\\ModuleProbeZero.dll").c_str());
    ASSERT_NE(FindModule(unloaded), nullptr);
    // The unloaded module's record stays in the list until completion removes it.
    FreeLibrary(unloaded);
    ASSERT_NE(FindModule(GetModuleHandleA(nullptr)), nullptr);

    // Completion drops records of modules that are no longer loaded and adds one for every loaded
    // module.
    CompleteModuleList();
    const TVantorModulesList list = VantorModules();
    std::set<HMODULE> listed;
    for (size_t i = 0; i < list.size(); ++i) {
        listed.insert(list[i]->Handle);
        EXPECT_NE(list[i]->Handle, unloaded);
        if (i > 0) {
            EXPECT_LT(list[i - 1]->Handle, list[i]->Handle);
        }
    }
    // Toolhelp, asked independently, names no module the list lacks.
    TFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId()));
    ASSERT_TRUE(snapshot);
    MODULEENTRY32 entry{};
    entry.dwSize = sizeof entry;
    size_t count = 0;
    // The comma expression counts each entry that Module32Next moves past, and the first one as
    // well.
    for (BOOL more = Module32First(snapshot.Get(), &entry); more;
         more = Module32Next(snapshot.Get(), &entry), ++count)
        EXPECT_TRUE(listed.count(entry.hModule)) << entry.szModule;
    EXPECT_GT(count, 3u);
    // Equal sizes plus every snapshot entry being listed means the list holds exactly the loaded
    // modules.
    EXPECT_EQ(list.size(), count);

    // Records made while completing carry no exports; a later lookup makes them again.
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    TVantorModuleRecord quick = nullptr;
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i]->Handle == kernel)
            quick = list[i];
    ASSERT_NE(quick, nullptr);
    // Records made by completion are of unknown kind and have no exports.
    EXPECT_EQ(quick->Kind, kModuleKindUnknown);
    EXPECT_EQ(quick->Exports.Count(), 0u);
    // A lookup turns the quick record into a full one, with its kind and exports.
    TVantorModuleRecord full = FindModule(kernel);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->Kind, kModuleKindLibrary);
    EXPECT_NE(ExportNamed(*full, "GetTickCount"), nullptr);
    EXPECT_EQ(FindModule(GetModuleHandleA(nullptr))->Kind, kModuleKindProgram)
        << "a record made before completion stays as it was";
    ForgetModules();
}

TEST(ModuleDebugInfo, PasswordDecidesWhetherNamesReadLinesResolveEither) {
    const std::string source = LUMARO_SOURCE_DIR "/tests/win32/probe/ModuleProbe.cpp";
    // LineOf gives the line number of the text in the source, so the expected line follows edits
    // to the probe.
    const int line = LineOf(source, "int ProbeAnswer(int x) {");
    ASSERT_GT(line, 0);
    TModuleHandle probe(LoadLibraryA((TestFolder() + "\\ModuleProbe.dll").c_str()));
    ASSERT_TRUE(probe);
    using TSetPassword = void (*)(const char*);
    auto setPassword = reinterpret_cast<TSetPassword>(
        reinterpret_cast<void*>(GetProcAddress(probe.Get(), "ProbeSetPassword")));
    ASSERT_NE(setPassword, nullptr);
    const auto answer = reinterpret_cast<uintptr_t>(GetProcAddress(probe.Get(), "ProbeAnswer"));

    struct {
        const char* password;
        bool readable;
    } const cases[] = {{"probe-password", true}, {"wrong", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        ForgetModules();
        // The password is set after forgetting, because the record, and with it the password, is
        // read at the next lookup.
        setPassword(c.password);
        TVantorModuleRecord module = FindModule(probe.Get());
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(module->ModulePassword, c.password);
        EXPECT_EQ(module->NamesReadable, c.readable);
        TVantorDebugInfo entry;
        // Lines resolve whatever the password, so only the names depend on it.
        ASSERT_TRUE(FindLineInfo(answer, entry));
        EXPECT_EQ(entry.Kind, kLineInfo);
        EXPECT_EQ(entry.Module, module);
        EXPECT_EQ(entry.Address, answer);
        EXPECT_EQ(entry.Line, line);
        if (c.readable) {
            EXPECT_EQ(entry.UnitName, "ModuleProbe.cpp");
            EXPECT_EQ(entry.ProcedureName, "ProbeAnswer");
            EXPECT_EQ(entry.ClassName, "");
        } else {
            // Without the right password the names are not given in clear; only their first
            // characters are checked here.
            EXPECT_EQ(entry.UnitName.substr(0, 2), "?p");
            EXPECT_EQ(entry.ProcedureName.substr(0, 1), "?");
        }
    }
    ForgetModules();
}

TEST(ModuleDebugInfo, TheProgramsOwnBlockResolvesItsCodeAndSymbols) {
    ForgetModules();
    const std::string source = LUMARO_SOURCE_DIR "/tests/win32/ModuleListTest.cpp";
    EXPECT_EQ(ResolvedHere(1), 2);
    TVantorDebugInfo entry;
    ASSERT_TRUE(FindLineInfo(reinterpret_cast<uintptr_t>(&ResolvedHere), entry));
    EXPECT_EQ(entry.UnitName, "ModuleListTest.cpp");
    EXPECT_EQ(entry.ProcedureName, "ResolvedHere");
    EXPECT_EQ(entry.Line, LineOf(source, "int ResolvedHere(int x) {"));

    // Symbols 0 and 1 are the framework's two exception handlers.
    void* handle = FindSymbolByID(0);
    void* show = FindSymbolByID(1);
    ASSERT_TRUE(handle && show);
    ASSERT_TRUE(FindLineInfo(reinterpret_cast<uintptr_t>(handle), entry));
    EXPECT_EQ(entry.ClassName + "." + entry.ProcedureName, "TApplication.HandleException");
    ASSERT_TRUE(FindLineInfo(reinterpret_cast<uintptr_t>(show), entry));
    EXPECT_EQ(entry.ClassName + "." + entry.ProcedureName, "TApplication.ShowException");
    // Without a fallback, an ID that the table lacks gives null.
    EXPECT_EQ(FindSymbolByID(7), nullptr);
    // An ID the table lacks falls back to a loaded library's export.
    EXPECT_EQ(
        FindSymbolByID(7, "kernel32.dll", "GetTickCount"),
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetTickCount")));
    // The fallback finds nothing when the library is not loaded.
    EXPECT_EQ(FindSymbolByID(7, "no-such-library.dll", "GetTickCount"), nullptr);
    EXPECT_EQ(FindSymbolByID(0, "kernel32.dll", "GetTickCount"), handle) << "the table comes first";
    ForgetModules();
}

TEST(ModuleDebugInfo, TheProgramsPasswordRequestAnswersWithTheProvider) {
    using TRequest = void (*)(char*, int);
    // The buffer is counted: its first byte holds the length, and the characters follow it.
    auto request = reinterpret_cast<TRequest>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA(nullptr), "VantorLog_PasswordRequestEvent")));
    ASSERT_NE(request, nullptr);
    char counted[256];
    // The 0x55 filler makes a length byte of zero visible as a written value.
    std::memset(counted, 0x55, sizeof counted);
    request(counted, 255);
    EXPECT_EQ(counted[0], 0) << "no provider: the empty password";

    SetPasswordProvider([] { return std::string("secret"); });
    request(counted, 255);
    EXPECT_EQ(std::string(counted + 1, static_cast<uint8_t>(counted[0])), "secret");
    SetPasswordProvider([] { return std::string(300, 'x'); });
    request(counted, 255);
    // A 300-character password is cut to the 255 the caller allowed.
    EXPECT_EQ(static_cast<uint8_t>(counted[0]), 255) << "cut to the buffer";
    // The provider is cleared so that later tests see no provider.
    SetPasswordProvider(nullptr);
}

namespace {

// A named block as another module publishes its options: the size of what
// follows, the published byte, then the stored options.
TKernelHandle PublishFor(HMODULE module, const std::vector<uint8_t>& stored) {
    // The block's name comes from the process id and the module handle truncated to 32 bits.
    const std::string name = PublicationBlockName(
        GetCurrentProcessId(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(module)));
    // The mapping holds the 4-byte length and 1 published byte in front of the stored options.
    const DWORD size = static_cast<DWORD>(stored.size() + 5);
    TKernelHandle mapping(
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name.c_str()));
    if (!mapping)
        return mapping;
    TMappedView view(MapViewOfFile(mapping.Get(), FILE_MAP_WRITE, 0, 0, size));
    auto* bytes = static_cast<uint8_t*>(view.Get());
    // The length counts the published byte as well: 100 stored bytes give a length of 101 and a
    // mapping of 105.
    const uint32_t length = static_cast<uint32_t>(stored.size() + 1);
    std::memcpy(bytes, &length, 4);
    bytes[4] = 1;
    std::memcpy(bytes + 5, stored.data(), stored.size());
    // The view goes when it leaves this scope, but the named block lasts as long as the returned
    // handle.
    return mapping;
}

} // namespace

TEST(ModuleList, PublishedOptionsReachTheRecordAndACorruptBlockLeavesItsOwn) {
    TModuleHandle probe(LoadLibraryA((TestFolder() + "\\ModuleProbe.dll").c_str()));
    ASSERT_TRUE(probe);

    TVantorModuleOptions published("", false);
    published.SetMailSubject("Published subject");
    TMemoryStream stream;
    published.SaveToStream(stream);
    {
        ForgetModules();
        // The handle stays in scope until FindModule has read the block.
        TKernelHandle block = PublishFor(probe.Get(), stream.Bytes());
        ASSERT_TRUE(block);
        TVantorModuleRecord module = FindModule(probe.Get());
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(module->Options->MailSubject(), "Published subject");
    }
    // Cut inside its strings: the record is still made, with the options of the
    // module's own block, and a warning says why.
    std::vector<uint8_t> cut(stream.Bytes().begin(), stream.Bytes().begin() + 300);
    ForgetModules();
    ClearWarning();
    TKernelHandle block = PublishFor(probe.Get(), cut);
    ASSERT_TRUE(block);
    TVantorModuleRecord module = FindModule(probe.Get());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->Options->MailSubject(), "Probe library report");
    EXPECT_NE(module->DebugStream, nullptr) << "the rest of the record is there";
    // The warning text must say that the options do not load.
    EXPECT_NE(LastWarningMessage().find("do not load"), std::string::npos) << LastWarningMessage();
    ForgetModules();
}
