// The live library's side of the options: publication through shared memory, the
// freeze watchdog's switch, CurrentVantorLogOptions and writable places.
#include "framework/SysUtils.h"
#include "report/config/VantorLogOptionsEx.h"
#include "framework/WinHandles.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

namespace {

// Returns the file path of the module that LibraryModule() names, so options built from it count
// as the library's own module; GetModuleFileNameA truncates a path longer than MAX_PATH.
std::string ThisModuleFile() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(LibraryModule(), path, MAX_PATH);
    return path;
}

// Counts every PublishChanges call before passing it on to the base, so a test can tell how many
// times a set of changes was published without reading the shared block.
class TCountingOptions : public TVantorModuleOptionsEx {
public:
    using TVantorModuleOptionsEx::TVantorModuleOptionsEx;
    // Tests set this back to zero before each step they measure, so only publications made during
    // that step are counted.
    int publications = 0;
    void PublishChanges() override {
        ++publications;
        TVantorModuleOptionsEx::PublishChanges();
    }
};

// The published block as another module reads it: size, then the data.
std::vector<uint8_t> ReadBlock() {
    // The block name is built from the process id and the low 32 bits of the module handle, which
    // ties it to this process and this module.
    std::string name = PublicationBlockName(
        GetCurrentProcessId(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(LibraryModule())));
    // When no block exists, for example after ReleasePublication, the open fails and an empty
    // vector comes back; the tests read that as released.
    TKernelHandle mapping(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()));
    if (!mapping)
        return {};
    TMappedView view(MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, 0));
    uint32_t size = 0;
    // The first four bytes give the length of the data that follows; memcpy reads them without
    // relying on the view's alignment.
    std::memcpy(&size, view.Get(), 4);
    const auto* data = static_cast<const uint8_t*>(view.Get()) + 4;
    return std::vector<uint8_t>(data, data + size);
}

// Holds each value the watchdog switch was called with, in call order; it is a global because the
// switch takes a plain function pointer with no context.
std::vector<bool> watchdogSwitches;
void RecordSwitch(bool run) {
    watchdogSwitches.push_back(run);
}

// GetTempPathA returns the folder with a trailing backslash, so callers append a file name
// directly.
std::string TempFolder() {
    char path[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, path);
    return path;
}

} // namespace

TEST(Publication, BracketedChangesPublishOnceAndOnlyForTheLibrarysModule) {
    // The second constructor argument turns publication on; the quiet instance below shows that
    // with false nothing is published.
    TCountingOptions own(ThisModuleFile(), true);
    own.publications = 0;
    // Between BeginUpdate and EndUpdate none of the three setters publishes, as the zero count
    // checks.
    own.BeginUpdate();
    own.SetMailServer("smtp.example.org");
    own.SetMailPort(2525);
    own.SetLogCapacity(7);
    EXPECT_EQ(own.publications, 0);
    own.EndUpdate();
    // After EndUpdate and Changed the bracket has published exactly once, not once per setter.
    own.Changed();
    EXPECT_EQ(own.publications, 1);

    own.publications = 0;
    own.BeginUpdate();
    // A reset of every field inside a bracket also counts as one publication.
    own.ResetToDefaults();
    own.EndUpdate();
    own.Changed();
    EXPECT_EQ(own.publications, 1) << "a bracketed reset publishes once";

    own.publications = 0;
    // Outside a bracket a single setter publishes at once.
    own.SetMailSubject("unbracketed");
    EXPECT_EQ(own.publications, 1);

    // Options for a different module file are not published, even with publication on.
    TCountingOptions other("C:\\windows\\system32\\kernel32.dll", true);
    other.publications = 0;
    other.SetMailSubject("x");
    EXPECT_EQ(other.publications, 0) << "another module's options are not published";
    TCountingOptions quiet(ThisModuleFile(), false);
    quiet.publications = 0;
    quiet.SetMailSubject("x");
    EXPECT_EQ(quiet.publications, 0);
    // Removes the shared block so later tests start without one.
    ReleasePublication();
}

TEST(Publication, AnotherModuleReadsThePublishedBlock) {
    ASSERT_TRUE(CreateEmptyPublication());
    std::vector<uint8_t> empty = ReadBlock();
    // An empty publication holds a single data byte 0, and LoadPublishedOptions reports false for
    // it.
    ASSERT_EQ(empty, std::vector<uint8_t>{0}) << "nothing published yet";
    TVantorModuleOptions reader("", false);
    EXPECT_FALSE(LoadPublishedOptions(LibraryModule(), reader, kOptionsStreamVersion));

    TVantorModuleOptionsEx own(ThisModuleFile(), true);
    own.SetMailRecipients("support@example.org");
    std::vector<uint8_t> block = ReadBlock();
    ASSERT_FALSE(block.empty());
    // Once something is published, the first data byte is 1 and the remaining bytes are exactly
    // what SaveToStream writes for the options.
    EXPECT_EQ(block[0], 1);
    TMemoryStream expected;
    own.SaveToStream(expected);
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + 1, block.end()), expected.Bytes());

    // The reader gets the published values through the block, given the same stream version.
    ASSERT_TRUE(LoadPublishedOptions(LibraryModule(), reader, kOptionsStreamVersion));
    EXPECT_EQ(reader.MailRecipients(), "support@example.org");
    ReleasePublication();
    // After release the mapping can no longer be opened, so ReadBlock is empty and loading fails.
    EXPECT_TRUE(ReadBlock().empty()) << "released";
    EXPECT_FALSE(LoadPublishedOptions(LibraryModule(), reader, kOptionsStreamVersion));
}

TEST(Publication, FreezeWatchdogRunsWhileEnabledAndFreezeCheckForTheOwnOptionsOnly) {
    SetFreezeWatchdogSwitch(RecordSwitch);
    watchdogSwitches.clear();
    TVantorModuleOptionsEx own(ThisModuleFile(), false);
    // The watchdog is started only on a change of state, so setting the same value again makes no
    // call.
    own.SetFreezeCheck(true);
    own.SetFreezeCheck(true); // the same value: nothing
    // It runs only while the options are both enabled and checking for freezes: disabling stops
    // it, enabling starts it again, and clearing the freeze check stops it. The four recorded
    // switches are true, false, true, false.
    own.SetEnabled(false);
    own.SetEnabled(true);
    own.SetFreezeCheck(false);
    EXPECT_EQ(watchdogSwitches, (std::vector<bool>{true, false, true, false}));
    EXPECT_FALSE(own.FreezeCheck());

    watchdogSwitches.clear();
    TVantorModuleOptionsEx other("C:\\windows\\system32\\kernel32.dll", false);
    // Another module's options keep the value but never switch the watchdog.
    other.SetFreezeCheck(true);
    EXPECT_TRUE(other.FreezeCheck());
    EXPECT_TRUE(watchdogSwitches.empty());
    // Removes the recording callback so later tests do not call it.
    SetFreezeWatchdogSwitch(nullptr);
}

TEST(CurrentOptions, FailsUntilTheLibraryIsActiveWithARecord) {
    // Static so the captureless lambda further down can refer to it; a capturing lambda would not
    // convert to the record function pointer.
    static TVantorModuleOptionsEx own(ThisModuleFile(), false);
    struct Case {
        bool active;
        TVantorModuleOptions* (*record)();
        int line;
    };
    // Inactive, active without a record function, and a record function that returns null all
    // throw, with the line each case expects.
    const Case cases[] = {
        {false, nullptr, 10570},
        {true, nullptr, 10572},
        {true, [] { return static_cast<TVantorModuleOptions*>(nullptr); }, 10572},
    };
    for (const Case& c : cases) {
        SetVantorLogActivation(c.active, c.record);
        try {
            CurrentVantorLogOptions();
            // Reached only when no exception was thrown.
            ADD_FAILURE();
        } catch (const EAssertionFailed& e) {
            EXPECT_EQ(e.Line(), c.line);
            EXPECT_EQ(e.Unit(), "ExceptionLog");
            EXPECT_EQ(
                e.Message(),
                "\r\nCannot use 'CurrentVantorLogOptions' function without activate VantorLog.\r\n"
                "To activate VantorLog use the new IDE \"Project/VantorLog Options...\" menu. "
                "(ExceptionLog, line " +
                    std::to_string(c.line) + ")");
        }
    }
    SetVantorLogActivation(true, [] { return static_cast<TVantorModuleOptions*>(&own); });
    // With an active library and a record, the function returns that very object.
    EXPECT_EQ(&CurrentVantorLogOptions(), &own);
    SetVantorLogActivation(false, nullptr);
}

TEST(WritableLocation, KeepsAWritableNameAndOtherwiseMovesToTheProfile) {
    std::string here = TempFolder() + "vantorlog-writable-test.elf";
    // Deletes any leftover file first, so the probe starts from a folder without it.
    DeleteFileA(here.c_str());
    std::string result;
    ASSERT_TRUE(WritableLocation(here, false, result));
    EXPECT_EQ(result, here);
    // Confirms that the writability probe removed whatever it created.
    EXPECT_EQ(GetFileAttributesA(here.c_str()), INVALID_FILE_ATTRIBUTES)
        << "the probe leaves nothing";

    char profile[MAX_PATH] = {};
    GetEnvironmentVariableA("UserProfile", profile, MAX_PATH);
    const std::string nowhere = "Q:\\no\\such\\folder\\app.elf";
    ASSERT_TRUE(WritableLocation(nowhere, false, result));
    // An unwritable path keeps only its file name and moves to UserProfile\VantorLog; with the
    // second argument true, an extra subfolder is inserted before the name.
    EXPECT_EQ(result, std::string(profile) + "\\VantorLog\\app.elf");
    ASSERT_TRUE(WritableLocation(nowhere, true, result));
    EXPECT_EQ(result, std::string(profile) + "\\VantorLog\\tests_win32_options\\app.elf");
}

TEST(LogFile, UsesThisComputersName) {
    TVantorModuleOptions o("C:\\App\\prog.exe", false);
    o.SetLogFlags(o.LogFlags() | lfComputerNameInLogName);
    // 16 bytes holds the longest NetBIOS computer name, 15 characters, plus its terminator.
    char computer[16] = {};
    DWORD size = sizeof computer;
    ASSERT_TRUE(GetComputerNameA(computer, &size));
    // The flag inserts an underscore and the computer name before the extension, e.g. a computer
    // called PC1 gives C:\App\prog_PC1.elf.
    EXPECT_EQ(o.LogFileName(""), std::string("C:\\App\\prog_") + computer + ".elf");
}

TEST(Publication, OptionsThatFailToLoadAreNotPublishedHalfLoaded) {
    TCountingOptions own(ThisModuleFile(), true);
    TVantorModuleOptions source("", false);
    source.SetMailSubject("a subject of its own");
    TMemoryStream stream;
    source.SaveToStream(stream);
    // Cut inside its strings: the load fails part of the way.
    TCustomMemoryStream cut(stream.Bytes().data(), 300);
    // The truncated stream throws EReadError part of the way through.
    EXPECT_THROW(own.LoadFromStream(cut, kOptionsStreamVersion), EReadError);
    EXPECT_EQ(own.publications, 0) << "nothing half-loaded reaches the other modules";
    TCustomMemoryStream whole(stream.Bytes().data(), stream.Bytes().size());
    // The whole stream loads and publishes once.
    own.LoadFromStream(whole, kOptionsStreamVersion);
    EXPECT_EQ(own.publications, 1);
}
