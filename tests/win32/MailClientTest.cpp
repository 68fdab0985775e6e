// The mail-client ways against doubles registered in this Wine prefix: a Simple
// MAPI library (MapiDouble.dll, scripted and recording through the files that
// MAPI_DOUBLE_SCRIPT and MAPI_DOUBLE_RECORD name) as the default mail client,
// and a mail program (MailtoHandler.exe, recording to MAILTO_HANDLER_RECORD) as
// the "mailto" command. Every registry value is put back as it was.
#include "framework/SysUtils.h"
#include "report/delivery/MailClient.h"
#include "report/delivery/MailtoLink.h"
#include "report/intercept/ExceptionLog.h"
#include "report/intercept/InternalErrorLog.h"
#include "tests/win32/DialogBoxes.h"
#include "tests/win32/TestFiles.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A registry value set for one test. The first key of its path that was
// missing is deleted again with everything under it; otherwise the value is
// put back, or deleted when there was none.
class TRegistryValue {
public:
    // Walks the path one backslash at a time and opens each prefix for reading. The first prefix
    // that cannot be opened is kept in created_, so the destructor removes that whole subtree
    // rather than restoring a value. For example, if only "Software\Clients" exists, registering
    // under kClients plus the client name sets created_ to "Software\Clients\Mail".
    TRegistryValue(HKEY root, const std::string& path, const char* name, DWORD type,
                   const std::string& data)
        : root_(root), path_(path), name_(name ? name : "") {
        // The search starts at end + 1, so the first prefix runs to the first backslash. When find
        // returns npos, substr takes the whole path and the loop ends after that pass.
        for (size_t end = 0; end != std::string::npos;) {
            end = path.find('\\', end + 1);
            const std::string part = path.substr(0, end);
            HKEY key = nullptr;
            if (RegOpenKeyExA(root, part.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
                created_ = part;
                break;
            }
            RegCloseKey(key);
        }
        // RegCreateKeyExA creates every missing key along the path, so this one call builds
        // everything the loop found missing.
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS)
            << path;
        // The old value is read only when every key already existed. Otherwise the destructor
        // deletes the tree, and there is nothing to restore.
        if (created_.empty()) {
            DWORD size = 0;
            // This first query passes a null buffer, so it only fills in the type and size. When
            // the value is absent, size stays 0 and old_ stays empty.
            had_ =
                RegQueryValueExA(key, Name(), nullptr, &oldType_, nullptr, &size) == ERROR_SUCCESS;
            old_.resize(size);
            if (had_ && size)
                RegQueryValueExA(key, Name(), nullptr, &oldType_,
                                 reinterpret_cast<BYTE*>(old_.data()), &size);
        }
        // The size counts the terminating NUL from c_str, as the string value types stored here
        // (REG_SZ, REG_EXPAND_SZ) expect.
        RegSetValueExA(key, Name(), 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>(data.size() + 1));
        RegCloseKey(key);
    }
    ~TRegistryValue() {
        // Returning after deleting the tree keeps the destructor from writing an old value into a
        // key that no longer exists.
        if (!created_.empty()) {
            RegDeleteTreeA(root_, created_.c_str());
            return;
        }
        HKEY key = nullptr;
        // If the key can no longer be opened, there is nowhere to restore to, so the destructor
        // gives up quietly.
        if (RegOpenKeyExA(root_, path_.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
            return;
        // Writes back the exact bytes and type read earlier, including any stored terminator,
        // because old_ was sized from the reported size.
        if (had_)
            RegSetValueExA(key, Name(), 0, oldType_, reinterpret_cast<const BYTE*>(old_.data()),
                           static_cast<DWORD>(old_.size()));
        else
            RegDeleteValueA(key, Name());
        RegCloseKey(key);
    }
    TRegistryValue(const TRegistryValue&) = delete;
    TRegistryValue& operator=(const TRegistryValue&) = delete;

private:
    // A null name makes the registry calls address the key's default value. The constructor turned
    // a null name into "" so that it can be stored.
    const char* Name() const { return name_.empty() ? nullptr : name_.c_str(); }
    HKEY root_;
    std::string path_, name_, created_, old_;
    bool had_ = false;
    DWORD oldType_ = 0;
};

constexpr char kClients[] = "Software\\Clients\\Mail";
constexpr char kClient[] = "LumaroTestMail";
constexpr char kMailtoCommand[] = "mailto\\shell\\open\\command";
// Where the double's path points: expanded by the library.
constexpr char kDoublePath[] = "%LUMARO_MAIL_DOUBLES%\\MapiDouble.dll";
constexpr char kSession[] = "24149"; // the double's session handle

// Splits on '\n' with getline, so a trailing '\r' would stay in the line. An empty text gives an
// empty vector.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Each test gets its own folder, named after the process id, and the environment points the
// doubles' script and record files into it. TearDown then removes everything the doubles wrote
// along with the registry changes.
class MailClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = TempFolder() + "lumaro-mail-" + std::to_string(GetCurrentProcessId()) + "\\";
        CreateDirectoryA(folder_.c_str(), nullptr);
        // Both kDoublePath and the mailto command name this variable, so it is how they reach the
        // doubles in the test folder.
        SetEnvironmentVariableA("LUMARO_MAIL_DOUBLES", TestFolder().c_str());
        SetEnvironmentVariableA("MAPI_DOUBLE_SCRIPT", (folder_ + "script.txt").c_str());
        SetEnvironmentVariableA("MAPI_DOUBLE_RECORD", (folder_ + "record.txt").c_str());
        SetEnvironmentVariableA("MAILTO_HANDLER_RECORD", (folder_ + "handler.txt").c_str());
        // Resets the warning so that the LastWarningCode checks see only what this test raised.
        ClearWarning();
    }
    void TearDown() override {
        // Destroying the TRegistryValue objects puts every registry value back before the files
        // are removed.
        registry_.clear();
        WIN32_FIND_DATAA found;
        // Every entry in the folder is deleted first, because RemoveDirectoryA fails on a folder
        // that still has entries.
        HANDLE search = FindFirstFileA((folder_ + "*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do
                DeleteFileA((folder_ + found.cFileName).c_str());
            while (FindNextFileA(search, &found));
            FindClose(search);
        }
        RemoveDirectoryA(folder_.c_str());
    }

    // Each registration lives until registry_ is cleared, at which point its destructor undoes it.
    void Register(HKEY root, const std::string& path, const char* name, DWORD type,
                  const std::string& data) {
        registry_.push_back(std::make_unique<TRegistryValue>(root, path, name, type, data));
    }
    // The library at dllPath as the default mail client of root.
    void RegisterClient(HKEY root, const std::string& dllPath) {
        // The Mail key's default value names the client. Its DLLPath is REG_EXPAND_SZ, so the
        // environment variable in kDoublePath is expanded when the library reads it.
        Register(root, kClients, nullptr, REG_SZ, kClient);
        Register(root, std::string(kClients) + "\\" + kClient, "DLLPath", REG_EXPAND_SZ, dllPath);
    }
    void RegisterMailProgram(const std::string& command) {
        // The command is a template: the "%1" in it receives the mailto link, as the expected
        // command lines show.
        Register(HKEY_CLASSES_ROOT, kMailtoCommand, nullptr, REG_SZ, command);
    }
    // The MAPI double takes the results it returns from this file. Tests that script "" expect the
    // send to succeed.
    void Script(const std::string& text) { WriteFile("script.txt", text); }
    // Creates or truncates the file in folder_ and returns its full path. The :: prefix reaches
    // the Win32 function that this member's name hides.
    std::string WriteFile(const std::string& name, const std::string& text) {
        const std::string path = folder_ + name;
        HANDLE file =
            CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        CloseHandle(file);
        return path;
    }
    // Deleting the record after reading it means each attempt in a looping test is checked against
    // only its own calls.
    std::vector<std::string> Calls() {
        std::vector<std::string> calls = Lines(ReadWholeFile(folder_ + "record.txt"));
        DeleteFileA((folder_ + "record.txt").c_str());
        return calls;
    }

    std::string folder_;
    std::vector<std::unique_ptr<TRegistryValue>> registry_;
};

std::string LogonLine() {
    return "MAPILogon window=0 profile=<null> password=<null> flags=1 reserved=0";
}
// The recipients and files counts are followed by one RecipientLine and one FileLine each. The
// send goes with session 0, while the resolve and logoff lines carry kSession.
std::string SendLine(int flags, const std::string& subject, const std::string& body, int recipients,
                     int files) {
    return "MAPISendMail session=0 window=0 flags=" + std::to_string(flags) +
           " reserved=0 subject=" + subject + " body=" + body +
           " recipients=" + std::to_string(recipients) + " files=" + std::to_string(files);
}
std::string RecipientLine(const std::string& name, const std::string& address,
                          const std::string& entry = "none") {
    return "  recipient class=1 name=" + name + " address=" + address + " entry=" + entry;
}
std::string FileLine(const std::string& path, const std::string& name) {
    // The position is -1 shown as an unsigned 32-bit number.
    return "  file flags=0 position=4294967295 type=none path=" + path + " name=" + name;
}
std::string ResolveLine(const std::string& name) {
    return std::string("MAPIResolveName session=") + kSession + " window=0 name=" + name +
           " flags=0 reserved=0";
}
std::string LogoffLine() {
    return std::string("MAPILogoff session=") + kSession + " window=0 flags=0 reserved=0";
}

} // namespace

// Accepted (0) and cancelled in the compose window (1) are both delivered, in
// one attempt; files that are missing or unnamed are left out, a relative path
// goes as a full one, and a file without a display name shows its own name.
TEST_F(MailClientTest, MapiSendsOnceWithTheRecipientsFilesAndFlags) {
    RegisterClient(HKEY_CURRENT_USER, kDoublePath);
    const std::string report = WriteFile("Report.txt", "report");
    WriteFile("Screenshot.png", "png");
    // The working directory is saved and later restored, because the relative "Screenshot.png"
    // must resolve against folder_ during the sends.
    char current[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, current);
    SetCurrentDirectoryA(folder_.c_str());
    // "Missing.txt" does not exist and "  " is a blank path, so both are dropped, which leaves
    // files=2 in the expected send.
    const std::vector<TMailAttachment> attachments = {
        {report, "Report_20260102030405.txt"},
        {folder_ + "Missing.txt", "Missing.txt"},
        {"  ", "Blank"},
        {"Screenshot.png", ""},
    };
    struct Case {
        const char* script;
        bool compose;
        int flags;
    } cases[] = {{"send 0\n", false, 1}, {"send 1\n", true, 9}};
    // The accepted case sends flags 1. Asking for the compose window adds 8 (1 becomes 9), and the
    // scripted cancel still returns true.
    for (const Case& c : cases) {
        Script(c.script);
        // ';' and ',' both separate recipients, and spaces are trimmed. The empty item between
        // them is dropped, which gives recipients=2. The record writes CR LF in the body as the
        // escapes "\r\n".
        EXPECT_TRUE(SendThroughMapi(" a@x.org; ;b@y.org, ", "Crash report", "Line one\r\nLine two",
                                    attachments, c.compose));
        EXPECT_EQ(Calls(), (std::vector<std::string>{
                               "loaded",
                               LogonLine(),
                               SendLine(c.flags, "Crash report", "Line one\\r\\nLine two", 2, 2),
                               RecipientLine("a@x.org", "a@x.org"),
                               RecipientLine("b@y.org", "b@y.org"),
                               FileLine(report, "Report_20260102030405.txt"),
                               FileLine(folder_ + "Screenshot.png", "Screenshot.png"),
                               LogoffLine(),
                               "unloaded",
                           }))
            << c.script;
        EXPECT_EQ(LastWarningCode(), TVantorLogErrorCode::eeNone);
    }
    SetCurrentDirectoryA(current);
}

// The second attempt resolves every recipient: a resolved one goes with its
// name, its address (its name when it has none) and its entry identifier, which
// stays valid until MAPISendMail has returned; an unknown one goes as it is;
// one resolved to nothing ends the table.
TEST_F(MailClientTest, MapiResolvesTheRecipientsForTheSecondAttempt) {
    RegisterClient(HKEY_CURRENT_USER, kDoublePath);
    // The first send's 2 is a refusal that starts the resolve pass, and the second send is
    // accepted. Each resolve line gives a name, a display name and an address. Bob and eve have no
    // line, so they are unknown.
    Script("send 2\n"
           "send 0\n"
           "resolve ann|Ann Smith|SMTP:ann@x.org\n"
           "resolve cat|Cat Jones|\n"
           "resolve dan||\n");
    // Trace: the first send carries all five as given. Resolving stops after dan, so eve is never
    // asked about. The second send carries three entries, and cat's address falls back to "Cat
    // Jones". All three buffers, dan's included, are freed only after that send.
    EXPECT_TRUE(SendThroughMapi("ann;bob;cat;dan;eve", "S", "B", {}, false));
    EXPECT_EQ(Calls(), (std::vector<std::string>{
                           "loaded",
                           LogonLine(),
                           SendLine(1, "S", "B", 5, 0),
                           RecipientLine("ann", "ann"),
                           RecipientLine("bob", "bob"),
                           RecipientLine("cat", "cat"),
                           RecipientLine("dan", "dan"),
                           RecipientLine("eve", "eve"),
                           ResolveLine("ann"),
                           ResolveLine("bob"),
                           ResolveLine("cat"),
                           ResolveLine("dan"),
                           SendLine(1, "S", "B", 3, 0),
                           RecipientLine("Ann Smith", "SMTP:ann@x.org", "live:EID1"),
                           RecipientLine("bob", "bob"),
                           RecipientLine("Cat Jones", "Cat Jones", "live:EID2"),
                           "MAPIFreeBuffer EID1",
                           "MAPIFreeBuffer EID2",
                           "MAPIFreeBuffer EID3",
                           LogoffLine(),
                           "unloaded",
                       }));
    EXPECT_EQ(LastWarningCode(), TVantorLogErrorCode::eeNone);
}

// A failure is the result false with its warning, and a session that was
// opened is always closed and the library released.
TEST_F(MailClientTest, MapiFailuresAreWarnedAndCloseWhatWasOpened) {
    // With kernel32.dll the MAPI functions are not found, so no double loads and nothing is
    // recorded. When logon is refused no session exists, so no logoff is recorded, yet the library
    // is still unloaded. After two refused sends the session is logged off.
    struct Case {
        const char* what;
        const char* dllPath;
        const char* script;
        const char* warning;
        std::vector<std::string> calls;
    } cases[] = {
        {"no MAPI functions", "kernel32.dll", "", "Cannot found the MAPI functions.", {}},
        {"logon refused",
         kDoublePath,
         "logon 3\n",
         "Cannot LogOn into the MAPI service.",
         {"loaded", LogonLine(), "unloaded"}},
        {"refused twice",
         kDoublePath,
         "send 2\nsend 3\n",
         "Cannot send the MAPI message.",
         {"loaded", LogonLine(), SendLine(1, "S", "B", 1, 0), RecipientLine("ann", "ann"),
          ResolveLine("ann"), SendLine(1, "S", "B", 1, 0), RecipientLine("ann", "ann"),
          LogoffLine(), "unloaded"}},
    };
    for (const Case& c : cases) {
        // Clearing registry_ at the end of each case restores the values, so every case registers
        // against the original registry.
        RegisterClient(HKEY_CURRENT_USER, c.dllPath);
        Script(c.script);
        ClearWarning();
        // A single recipient "ann" is enough to show one recipient line in each attempt.
        EXPECT_FALSE(SendThroughMapi("ann", "S", "B", {}, false)) << c.what;
        EXPECT_EQ(LastWarningCode(), TVantorLogErrorCode::eeEmailMAPIError) << c.what;
        EXPECT_EQ(LastWarningMessage(), c.warning) << c.what;
        EXPECT_EQ(Calls(), c.calls) << c.what;
        registry_.clear();
    }
}

// The user's mail client comes before the machine's; a client of the user
// without a library leaves the choice to the machine.
TEST_F(MailClientTest, MapiFindsTheUsersClientBeforeTheMachines) {
    // The third case proves the order: the machine's kernel32.dll has no MAPI functions, so the
    // send succeeds only if the user's client wins. In the fourth case the user's client has an
    // empty DLLPath, which leaves the choice to the machine.
    struct Case {
        const char* what;
        const char* user;    // the user's DLLPath; null: no client
        const char* machine; // the machine's
    } cases[] = {
        {"the user's", kDoublePath, nullptr},
        {"the machine's", nullptr, kDoublePath},
        {"the user's first", kDoublePath, "kernel32.dll"},
        {"a user's client without a path", "", kDoublePath},
    };
    for (const Case& c : cases) {
        if (c.user)
            RegisterClient(HKEY_CURRENT_USER, c.user);
        if (c.machine)
            RegisterClient(HKEY_LOCAL_MACHINE, c.machine);
        // With an empty script every call is accepted.
        Script("");
        EXPECT_TRUE(SendThroughMapi("ann", "S", "B", {}, false)) << c.what;
        const std::vector<std::string> calls = Calls();
        // Six lines is one whole successful pass: loaded, logon, send, one recipient, logoff and
        // unloaded.
        EXPECT_EQ(calls.size(), 6u) << c.what;
        registry_.clear();
    }
}

// The tables hold 32 files and 256 characters a name or address: the first 32
// files go, longer texts are cut, nothing else changes.
TEST_F(MailClientTest, MapiTakesThirtyTwoFilesAndCutsLongNames) {
    RegisterClient(HKEY_CURRENT_USER, kDoublePath);
    std::vector<TMailAttachment> attachments;
    // Forty files, each with a display name of over 300 characters, so both the file limit and the
    // name limit are reached.
    for (int i = 0; i < 40; ++i) {
        const std::string name = "File" + std::to_string(i) + ".txt";
        attachments.push_back({WriteFile(name, name), std::string(300, 'n') + name});
    }
    // The recipient is 306 characters long, so the expected text keeps only its first 256.
    const std::string recipient = std::string(300, 'r') + "@x.org";
    const std::string resolvedName = std::string(290, 'R');
    // The refused first send forces the resolve pass. The cut raw recipient then appears in the
    // first send, and the cut resolved name and address in the second.
    Script("send 2\nresolve " + recipient + "|" + resolvedName + "|SMTP:" + recipient + "\n");
    EXPECT_TRUE(SendThroughMapi(recipient, "S", "B", attachments, false));
    const std::vector<std::string> calls = Calls();
    std::vector<std::string> files;
    for (const std::string& line : calls)
        if (line.rfind("  file ", 0) == 0)
            files.push_back(line);
    // 64 is 32 files in each of the two sends. File32 and those after it never appear.
    ASSERT_EQ(files.size(), 64u);
    // Index 31 is the last file of the first send.
    EXPECT_EQ(files[31], FileLine(folder_ + "File31.txt", attachments[31].DisplayName));
    const std::string cut = recipient.substr(0, 256);
    EXPECT_NE(std::find(calls.begin(), calls.end(), RecipientLine(cut, cut)), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        RecipientLine(resolvedName.substr(0, 256),
                                      ("SMTP:" + recipient).substr(0, 256), "live:EID1")),
              calls.end());
    // The library is released even after a send that needed a second attempt.
    EXPECT_EQ(calls.back(), "unloaded");
}

namespace {

// The mail program the "mailto" way started, read from its record.
struct TMailProgram {
    // Filled from the record's "pid " and "command " lines. The prefix lengths 4 and 8 are what
    // substr skips.
    DWORD Id = 0;
    std::string CommandLine;
    HANDLE Process = nullptr;

    explicit TMailProgram(const std::string& record) {
        for (const std::string& line : Lines(ReadWholeFile(record))) {
            if (line.rfind("pid ", 0) == 0)
                Id = std::stoul(line.substr(4));
            else if (line.rfind("command ", 0) == 0)
                CommandLine = line.substr(8);
        }
        // The process is opened only when a pid was recorded. Without one, Running stays false and
        // the destructor does nothing.
        if (Id)
            Process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, Id);
    }
    // Asks the main window to close, waits up to 10 seconds, and then terminates the process, so
    // no mail program outlives the test.
    ~TMailProgram() {
        if (!Process)
            return;
        if (HWND main = FindWindowA("LumaroMailtoHandler", "New message"))
            PostMessageA(main, WM_CLOSE, 0, 0);
        if (WaitForSingleObject(Process, 10000) != WAIT_OBJECT_0)
            TerminateProcess(Process, 1);
        CloseHandle(Process);
    }
    // A zero-timeout wait returns WAIT_TIMEOUT only while the process is still alive.
    bool Running() const { return Process && WaitForSingleObject(Process, 0) == WAIT_TIMEOUT; }
};

bool IsTopMost(HWND wnd) {
    // A null window counts as not on top. Otherwise this tests the WS_EX_TOPMOST bit of the
    // extended style.
    return wnd && (GetWindowLongA(wnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
}

} // namespace

// The way ends once the mail program has started and its main window is on
// top, while the user still writes: it does not wait for the program's end.
TEST_F(MailClientTest, MailtoStartsTheMailProgramOnTopAndLeavesItOpen) {
    // "%1" is quoted so that the whole link arrives as one argument.
    RegisterMailProgram("\"%LUMARO_MAIL_DOUBLES%\\MailtoHandler.exe\" \"%1\"");
    // The elapsed time shows that the call returned without waiting for the program to end.
    const DWORD start = GetTickCount();
    EXPECT_TRUE(SendThroughMailto("a@x.org;b@y.org", "Crash report", "Hello world",
                                  "Report \xE4\xF6\r\nLine 2"));
    const DWORD took = GetTickCount() - start;
    TMailProgram program(folder_ + "handler.txt");
    EXPECT_TRUE(program.Running()) << "the mail program was waited for";
    EXPECT_LT(took, 20000u);
    const HWND main = FindWindowA("LumaroMailtoHandler", "New message");
    EXPECT_TRUE(IsTopMost(main));
    EXPECT_TRUE(IsZoomed(main));
    // Only the "New message" window is put on top; the program's "Tools" window stays an ordinary
    // window.
    EXPECT_FALSE(IsTopMost(FindWindowA("LumaroMailtoHandler", "Tools")));
    // The recipients are joined as given. Spaces become %20 and CR LF becomes %0D%0A. Three CR LF
    // pairs separate the message from the report text. Bytes above 0x7F pass through unencoded.
    EXPECT_EQ(program.CommandLine,
              "\"" + TestFolder() + "\\MailtoHandler.exe\" \"mailto:a@x.org;b@y.org" +
                  "?Subject=Crash%20report" +
                  "&Body=Hello%20world%0D%0A%0D%0A%0D%0AReport%20\xE4\xF6%0D%0ALine%202\"");
    EXPECT_EQ(LastWarningCode(), TVantorLogErrorCode::eeNone);
}

TEST_F(MailClientTest, AMailProgramThatCannotStartIsAShellError) {
    // The command names a program that does not exist, so starting it fails with file not found.
    RegisterMailProgram("\"C:\\nowhere\\mailer.exe\" \"%1\"");
    EXPECT_FALSE(SendThroughMailto("a@x.org", "S", "M", "R"));
    EXPECT_EQ(LastWarningCode(), TVantorLogErrorCode::eeEmailShellError);
    char text[512] = {};
    // The system's text for ERROR_FILE_NOT_FOUND must contain the warning, so the warning comes
    // from the system's message for that error.
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   ERROR_FILE_NOT_FOUND, 0, text, sizeof text, nullptr);
    EXPECT_NE(std::string(text).find(LastWarningMessage()), std::string::npos)
        << LastWarningMessage();
    EXPECT_FALSE(LastWarningMessage().empty());
}

namespace {

// The thrown Exception makes RunLibrarySection record an internal error and offer the bug mail.
void FailingStep() {
    throw Exception("broken step");
}

} // namespace

// The critical-bug mail of a failing library section, as the library's
// start-up installs it: through MAPI with the error file attached, and, when
// MAPI fails, as a link whose body carries the file's text.
TEST_F(MailClientTest, TheBugReportGoesThroughTheMailClient) {
    RegisterClient(HKEY_CURRENT_USER, kDoublePath);
    // Registering both ways lets the second block see the fallback from MAPI to the mailto link.
    RegisterMailProgram("\"%LUMARO_MAIL_DOUBLES%\\MailtoHandler.exe\" \"%1\"");
    SetDesignTimeMode(true); // opens the internal error's gate
    // Installs the critical-bug mail that RunLibrarySection uses in the two blocks below.
    LibraryInit();
    const std::string errorFile = InternalErrorFileName();
    const std::string subject = std::string("VantorLog 5.0.5 critical bug.");
    {
        Script("");
        // Answers every message box Yes and records it. The size checks below expect exactly one
        // box.
        TBoxAnswerer yes(IDYES);
        EXPECT_THROW(RunLibrarySection(FailingStep, "MailClientTest.Init"), EAbort);
        const std::vector<std::string> calls = Calls();
        ASSERT_GE(calls.size(), 5u);
        // Index 2 is the send that follows "loaded" and the logon. Flags 9 asks for the compose
        // window, and the subject also serves as the body.
        EXPECT_EQ(calls[2], SendLine(9, subject, subject, 1, 1));
        EXPECT_EQ(calls[3], RecipientLine(kVantorLogSupportAddress, kVantorLogSupportAddress));
        // The attachment's display name is the error file's name after its last backslash.
        EXPECT_EQ(calls[4], FileLine(errorFile, errorFile.substr(errorFile.rfind('\\') + 1)));
        EXPECT_EQ(yes.Seen().size(), 1u) << "no manual instructions after a sent mail";
    }
    {
        // Two refusals, one before and one after the resolve pass, make MAPI fail, so the mail
        // goes on as a link.
        Script("send 2\nsend 2\n");
        TBoxAnswerer yes(IDYES);
        EXPECT_THROW(RunLibrarySection(FailingStep, "MailClientTest.Init"), EAbort);
        TMailProgram program(folder_ + "handler.txt");
        EXPECT_TRUE(program.Running());
        const std::string text = ReadWholeFile(errorFile);
        ASSERT_NE(text.find("MailClientTest.Init"), std::string::npos);
        // The body is the subject, three CR LF pairs and then the file's text, encoded the same
        // way as in the mailto test.
        const std::string body = MailtoEncode(subject + "\r\n\r\n\r\n" + text);
        EXPECT_NE(program.CommandLine.find("mailto:" + std::string(kVantorLogSupportAddress) +
                                           "?Subject=" + MailtoEncode(subject) + "&Body=" + body),
                  std::string::npos)
            << program.CommandLine;
        EXPECT_EQ(yes.Seen().size(), 1u);
    }
    // Closes the internal error's gate again and removes the error file so later tests start
    // without them.
    SetDesignTimeMode(false);
    DeleteFileA(errorFile.c_str());
}
