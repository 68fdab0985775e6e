/*
 * Tests TVantorModuleOptions: its defaults, Assign and reset, its binary stored form and the text
 * options file. Saved and LoadBytes turn an object into bytes and back, so most tests compare
 * whole stored forms rather than single fields. FixtureBytes spells out the newest layout byte by
 * byte, and OptionsBlocks.h builds older layouts that LoadFromStream converts when given their
 * version. After every load, failed ones included, UpdateDepth must be back at 0, so no update
 * bracket stays open.
 */
#include "report/config/OptionsFile.h"
#include "framework/SysUtils.h"
#include "tests/host/OptionsBlocks.h"
#include "report/config/VantorLogOptions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {
using namespace test_blocks;

// The stored form is returned as a string so that two objects compare with a single EXPECT_EQ;
// equal bytes mean every stored field is equal.
std::string Saved(const TVantorModuleOptions& o) {
    TMemoryStream s;
    o.SaveToStream(s);
    return std::string(s.Bytes().begin(), s.Bytes().end());
}

// The version argument chooses the layout LoadFromStream reads; 505 is the one these tests use for
// the newest layout.
void LoadBytes(TVantorModuleOptions& o, const std::string& bytes, uint16_t version) {
    TCustomMemoryStream s(bytes.data(), bytes.size());
    o.LoadFromStream(s, version);
}

// Gives every stored option a value unlike its default.
void ChangeEverything(TVantorModuleOptions& o) {
    o.SetMailSender("me@example.org");
    o.SetMailServer("smtp.example.org");
    o.SetMailLogin("login");
    o.SetMailPassword("secret");
    o.SetMailPort(2525);
    o.SetCloseAction(TCloseAction::Terminate);
    o.SetFreezeCheck(true);
    o.SetFreezeSeconds(7);
    o.SetFreezeText("Frozen!");
    TReportItems items;
    items.Bytes = {0x12, 0x34, 0x56, 0x78, 0x9A};
    o.SetReportItems(items);
    o.SetLogActive(true);
    o.SetFiltersActive(false);
    o.SetLogInMailBody(true);
    o.SetCloseButtonVisible(false);
    o.SetSaveLog(false);
    o.SetLogFlags(0x2B);
    o.SetSendFlags(0x3A5);
    o.SetStartTab(3);
    o.SetLogCapacity(99);
    o.SetCloseButtonAfter(8);
    o.SetLogFolder("C:\\Logs");
    o.SetMailRecipients("a@b.c;d@e.f");
    o.SetMailSubject("Subject");
    o.SetMailBody("Body text");
    o.SetMailMethod(TMailMethod::SmtpDirect);
    o.SetWebMethod(TWebMethod::Ftp);
    o.SetExtraFiles("a.txt; b.txt");
    o.SetDialogFlags(0xE1);
    o.SetDialogCloseSeconds(30);
    o.SetSupportAddress("https://support.example.org");
    o.SetHtmlTemplate("<p><%HTML_TAG%></p>");
    o.SetRepeatAction(TCloseAction::Terminate);
    o.SetRepeatLimit(4);
    o.SetRepeatMinutes(6);
    o.SetStackFlags(0x13);
    o.SetBehaviourFlags(0x4F);
    o.SetWebAddress("ftp.example.org/upload");
    o.SetWebServerPort(2121);
    o.SetWebServerPassword("pw");
    o.SetWebServerLogin("user");
    // Each text gets its own value, so a text that lands in the wrong slot would show in the
    // stored form.
    for (int i = 0; i < kTextCount; ++i)
        o.SetText(i, "text #" + std::to_string(i));
    o.FilterClasses().Add("EAccessViolation");
    o.FilterTexts().Add("Please restart.");
}

// The path is relative to LUMARO_SOURCE_DIR. The stream state is not checked, so a missing file
// reads as an empty string instead of raising an error.
std::string ReadSourceFile(const std::string& relative) {
    std::ifstream in(std::string(LUMARO_SOURCE_DIR "/") + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST(Options, DefaultsAreTheStatedOnes) {
    TVantorModuleOptions o("C:\\App\\prog.exe", false);
    // The defaults are checked both as plain numbers and as flag combinations, so a change either
    // to a default or to a flag constant breaks the test.
    EXPECT_EQ(o.SendFlags(), 81);
    EXPECT_EQ(o.SendFlags(), sfShowSendProgress | sfAttachScreenshot | sfAttachLastPage);
    EXPECT_EQ(o.DialogFlags(), 31);
    EXPECT_EQ(o.DialogFlags() & dfDetailsOpen, 0) << "the short form first";
    EXPECT_EQ(o.LogFlags(), lfModulesSection | lfCpuSection);
    EXPECT_EQ(o.StackFlags(), 15);
    EXPECT_EQ(o.BehaviourFlags(), bfUseMainModuleOptions | bfClipboardOnSendFailure);
    EXPECT_EQ(o.MailPort(), 25);
    EXPECT_EQ(o.MailSender(), "vantorlog@localhost");
    EXPECT_EQ(o.CloseAction(), TCloseAction::Restart);
    EXPECT_EQ(o.RepeatAction(), TCloseAction::Restart);
    EXPECT_EQ(o.FreezeSeconds(), 60);
    EXPECT_EQ(o.FreezeText(), "The application seems to be frozen.");
    EXPECT_EQ(o.LogCapacity(), 32);
    EXPECT_EQ(o.CloseButtonAfter(), 3);
    EXPECT_EQ(o.RepeatLimit(), 10);
    EXPECT_EQ(o.RepeatMinutes(), 1);
    EXPECT_TRUE(o.Enabled());
    EXPECT_TRUE(o.FiltersActive());
    EXPECT_TRUE(o.SaveLog());
    EXPECT_FALSE(o.LogActive());
    EXPECT_FALSE(o.FreezeCheck());
    // All 40 bits, the five bytes of TReportItems, are set by default.
    for (int bit = 0; bit < 40; ++bit)
        EXPECT_TRUE(o.ReportItems().Has(bit)) << bit;
    EXPECT_EQ(o.ModuleFileName(), "C:\\App\\prog.exe");
    EXPECT_EQ(o.UpdateDepth(), 0);

    // The default HTML template is pinned by its length, its first and last characters, and the
    // placeholder line, all with CRLF line breaks.
    EXPECT_EQ(o.HtmlTemplate().size(), 299u);
    EXPECT_EQ(o.HtmlTemplate().substr(0, 16), "<html>\r\n  <head>");
    EXPECT_NE(o.HtmlTemplate().find("\r\n            <%HTML_TAG%>\r\n"), std::string::npos);
    EXPECT_EQ(o.HtmlTemplate().substr(o.HtmlTemplate().size() - 9), "\r\n</html>");

    EXPECT_EQ(o.Text(15), "&Terminate");
    EXPECT_EQ(o.Text(95), "Sorry, sending the message didn't work.");
    EXPECT_EQ(o.Text(3), "An error has occurred during program execution.\r\n"
                         "Please read the following information for further details.");
}

// kTextNames is a tree for an editor. Level 0 is the root, level 1 entries are headings, and level
// 2 entries point to a text by TextIndex. The test needs 10 headings and each of the 96 texts
// named exactly once.
TEST(Options, NameTablesForAnOptionsEditor) {
    EXPECT_STREQ(kReportItemNames[0], "Application|Start Date");
    EXPECT_STREQ(kReportItemNames[32], "Network|DHCP");
    EXPECT_STREQ(kTextNames[0].Name, "Texts");
    EXPECT_EQ(kTextNames[0].Level, 0);
    int headings = 0, texts = 0;
    std::vector<bool> seen(kTextCount, false);
    for (const TTextName& n : kTextNames) {
        headings += n.Level == 1;
        if (n.Level == 2) {
            ++texts;
            seen[static_cast<size_t>(n.TextIndex)] = true;
        }
    }
    EXPECT_EQ(headings, 10);
    EXPECT_EQ(texts, 96);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 96) << "every text named once";
    EXPECT_STREQ(kTextNames[1].Name, "Message captions");
    EXPECT_STREQ(kTextNames[4].Name, "Exception Dialog");
    auto netword = std::find_if(kTextNames.begin(), kTextNames.end(),
                                [](const TTextName& n) { return n.TextIndex == 54; });
    EXPECT_STREQ(netword->Name, "Netword");
    EXPECT_STREQ(kDefaultTexts[54], "Network");
}

// A capacity of 0 is raised to 1; any other value tested is kept.
TEST(Options, LogCapacityZeroIsStoredAsOne) {
    TVantorModuleOptions o("", false);
    o.SetLogCapacity(0);
    EXPECT_EQ(o.LogCapacity(), 1);
    o.SetLogCapacity(5);
    EXPECT_EQ(o.LogCapacity(), 5);
}

// Assign copies every stored field, filters included, so both saved forms match. It keeps the
// target's Enabled and module name, the two values a load also leaves alone. Assigning an object
// to itself leaves its stored form unchanged, and nullptr throws EConvertError with the message
// below.
TEST(Options, AssignCopiesEveryStoredOptionButEnabledAndModuleName) {
    TVantorModuleOptions source("C:\\source.dll", false);
    ChangeEverything(source);
    source.SetEnabled(false);
    TVantorModuleOptions target("C:\\target.exe", false);
    target.Assign(&source);
    EXPECT_EQ(Saved(target), Saved(source));
    EXPECT_TRUE(target.Enabled());
    EXPECT_EQ(target.ModuleFileName(), "C:\\target.exe");
    EXPECT_EQ(target.FilterClasses()[0], "EAccessViolation");
    EXPECT_EQ(target.UpdateDepth(), 0);

    const std::string before = Saved(target);
    target.Assign(&target);
    EXPECT_EQ(Saved(target), before);
    try {
        target.Assign(nullptr);
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "Impossible to assign nil as TVantorModuleOptions.");
    }
}

// ResetToDefaults restores every stored default but leaves the filter lists. Once both lists are
// cleared, the stored form equals that of a fresh object.
TEST(Options, ResetToDefaultsKeepsTheFilters) {
    TVantorModuleOptions o("", false);
    ChangeEverything(o);
    o.ResetToDefaults();
    EXPECT_EQ(o.FilterClasses().Count(), 1);
    o.FilterClasses().Clear();
    o.FilterTexts().Clear();
    EXPECT_EQ(Saved(o), Saved(TVantorModuleOptions("", false)));
}

// Saving and loading at 505 reproduces the same stored form. The loaded object keeps its own
// module name and Enabled false, so neither is part of the stored form.
TEST(OptionsStream, RoundTripAtTheNewestVersionReproducesEveryField) {
    TVantorModuleOptions source("", false);
    ChangeEverything(source);
    source.FilterClasses().Add("EDivByZero");
    TVantorModuleOptions loaded("C:\\loader.exe", false);
    loaded.SetEnabled(false);
    LoadBytes(loaded, Saved(source), 505);
    EXPECT_EQ(Saved(loaded), Saved(source));
    EXPECT_EQ(loaded.ModuleFileName(), "C:\\loader.exe");
    EXPECT_FALSE(loaded.Enabled());
    EXPECT_EQ(loaded.MailPort(), 2525);
    EXPECT_EQ(loaded.Text(77), "text #77");
    EXPECT_EQ(loaded.UpdateDepth(), 0);
}

namespace {

// A few values unlike the defaults and unlike each other, so that two fields of one
// size that traded places would show in the bytes.
void SetFixtureValues(TVantorModuleOptions& o) {
    o.SetLogActive(true);
    o.SetFiltersActive(false);
    o.SetLogFlags(0x2B);
    o.SetLogInMailBody(true);
    o.SetSaveLog(false);
    o.SetStartTab(5);
    o.SetFreezeCheck(true);
    o.SetFreezeSeconds(7);
    o.SetFreezeText("Fz");
    o.SetMailSender("me@x");
    o.SetMailServer("smtp");
    o.SetMailPort(2525);
    o.SetMailLogin("lg");
    o.SetMailPassword("pw");
    o.SetCloseAction(TCloseAction::Terminate);
    o.SetCloseButtonVisible(false);
    o.SetLogCapacity(99);
    o.SetCloseButtonAfter(8);
    o.SetMailRecipients("to@y");
    o.SetMailSubject("Subj");
    o.SetMailMethod(TMailMethod::SmtpServer);
    TReportItems items;
    items.Bytes = {0x12, 0x34, 0x56, 0x78, 0x9A};
    o.SetReportItems(items);
    o.SetLogFolder("C:\\L");
    o.SetWebMethod(TWebMethod::Ftp);
    o.SetWebAddress("w.org");
    o.SetWebServerLogin("wl");
    o.SetWebServerPassword("wpw");
    o.SetWebServerPort(2121);
    o.SetExtraFiles("x.txt");
    o.SetSendFlags(0x3A5);
    o.SetDialogFlags(0xE1);
    o.SetDialogCloseSeconds(30);
    o.SetSupportAddress("sa");
    o.SetHtmlTemplate("<p>");
    o.SetStackFlags(0x13);
    o.SetBehaviourFlags(0x4F);
    o.SetRepeatAction(TCloseAction::Restart);
    o.SetRepeatLimit(4);
    o.SetRepeatMinutes(6);
    o.FilterClasses().Add("EA");
    o.FilterClasses().Add("EB");
    o.FilterTexts().Add("m");
    o.SetMailBody("Body");
    for (int i = 0; i < kTextCount; ++i)
        o.SetText(i, "");
    // Only texts 0 and 95 hold anything, so the text section is 94 zero lengths of four bytes each
    // between them.
    o.SetText(0, "T");
    o.SetText(95, "U");
}

// Each int is cut to its low byte by the char cast, so entries above 0x7F still give the intended
// byte.
std::string Hex(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes)
        s += static_cast<char>(b);
    return s;
}

// The stored form of those values, field by field in the order of the 500 layout;
// strings are a 32-bit length and their bytes XORed with 0x3D.
std::string FixtureBytes() {
    std::string b;
    // These are the seven one-byte fields: LogActive 1, FiltersActive 0, LogFlags 0x2B,
    // LogInMailBody 1, SaveLog 0, StartTab 5, FreezeCheck 1. Their offsets 0, 1, 3, 4 and 6 are
    // the ones kFlagFields uses.
    b += Hex({0x01, 0x00, 0x2B, 0x01, 0x00, 0x05, 0x01});    // LogActive .. FreezeCheck
    b += Hex({0x07, 0, 0, 0});                               // FreezeSeconds
    b += Hex({0x02, 0, 0, 0, 0x7B, 0x47});                   // FreezeText "Fz"
    b += Hex({0x04, 0, 0, 0, 0x50, 0x58, 0x7D, 0x45});       // MailSender "me@x"
    b += Hex({0x04, 0, 0, 0, 0x4E, 0x50, 0x49, 0x4D});       // MailServer "smtp"
    // MailPort takes two bytes, low byte first: 2525 is 0x09DD.
    b += Hex({0xDD, 0x09});                                  // MailPort 2525
    b += Hex({0x02, 0, 0, 0, 0x51, 0x5A});                   // MailLogin "lg"
    b += Hex({0x02, 0, 0, 0, 0x4D, 0x4A});                   // MailPassword "pw"
    // CloseAction Terminate is stored as 0, and RepeatAction Restart below as 1, so each action
    // differs from the other action in its low bit only.
    b += Hex({0x00, 0x00});                                  // CloseAction, CloseButtonVisible
    b += Hex({0x63, 0, 0, 0});                               // LogCapacity 99
    b += Hex({0x08, 0, 0, 0});                               // CloseButtonAfter
    b += Hex({0x04, 0, 0, 0, 0x49, 0x52, 0x7D, 0x44});       // MailRecipients "to@y"
    b += Hex({0x04, 0, 0, 0, 0x6E, 0x48, 0x5F, 0x57});       // MailSubject "Subj"
    b += Hex({0x02});                                        // MailMethod
    b += Hex({0x12, 0x34, 0x56, 0x78, 0x9A});                // ReportItems
    b += Hex({0x04, 0, 0, 0, 0x7E, 0x07, 0x61, 0x71});       // LogFolder "C:\L"
    b += Hex({0x03});                                        // WebMethod
    b += Hex({0x05, 0, 0, 0, 0x4A, 0x13, 0x52, 0x4F, 0x5A}); // WebAddress "w.org"
    b += Hex({0x02, 0, 0, 0, 0x4A, 0x51});                   // WebServerLogin "wl"
    b += Hex({0x03, 0, 0, 0, 0x4A, 0x4D, 0x4A});             // WebServerPassword "wpw"
    // WebServerPort takes four bytes, unlike MailPort's two: 2121 is 0x0849.
    b += Hex({0x49, 0x08, 0, 0});                            // WebServerPort 2121
    b += Hex({0x05, 0, 0, 0, 0x45, 0x13, 0x49, 0x45, 0x49}); // ExtraFiles "x.txt"
    // SendFlags takes two bytes, low first (0x3A5), and DialogFlags one byte.
    b += Hex({0xA5, 0x03});                                  // SendFlags
    b += Hex({0xE1});                                        // DialogFlags
    b += Hex({0x1E, 0, 0, 0});                               // DialogCloseSeconds 30
    b += Hex({0x02, 0, 0, 0, 0x4E, 0x5C});                   // SupportAddress "sa"
    b += Hex({0x03, 0, 0, 0, 0x01, 0x4D, 0x03});             // HtmlTemplate "<p>"
    b += Hex({0x13, 0x4F, 0x01});                      // StackFlags, BehaviourFlags, RepeatAction
    b += Hex({0x04, 0, 0, 0});                         // RepeatLimit
    b += Hex({0x06, 0, 0, 0});                         // RepeatMinutes
    // Filters are stored as a count of pairs, then a class and a text for each pair. The count is
    // that of the longer list, so "EB" is followed by an empty text.
    b += Hex({0x02, 0, 0, 0});                         // two filter pairs
    b += Hex({0x02, 0, 0, 0, 0x78, 0x7C});             // "EA"
    b += Hex({0x01, 0, 0, 0, 0x50});                   // "m"
    b += Hex({0x02, 0, 0, 0, 0x78, 0x7F});             // "EB"
    b += Hex({0x00, 0, 0, 0});                         // and no message
    b += Hex({0x04, 0, 0, 0, 0x7F, 0x52, 0x59, 0x44}); // MailBody "Body"
    b += Hex({0x01, 0, 0, 0, 0x69});                   // text 0 "T"
    // Texts 1 to 94 are empty, each stored as a zero length only.
    for (int i = 1; i < 95; ++i)
        b += Hex({0, 0, 0, 0});
    b += Hex({0x01, 0, 0, 0, 0x68}); // text 95 "U"
    return b;
}

// The one-byte fields whose values are 0 or 1, where two of them could trade places
// unseen: each is flipped on its own and must change its own byte.
struct TFlagField {
    const char* name;
    // The byte position of the field in FixtureBytes. Summing the fields above gives 47 for
    // CloseAction (7 + 4 + 6 + 8 + 8 + 2 + 6 + 6) and 145 for RepeatAction.
    size_t offset;
    // Moves the option to the other of its two values; for the action fields, it sets the value
    // the fixture does not use.
    void (*flip)(TVantorModuleOptions&);
    int (*get)(const TVantorModuleOptions&);
};
// Each entry must sit on a byte that holds 0 or 1 in the fixture, since the tests expect flipping
// the option to change only the low bit of that byte.
const TFlagField kFlagFields[] = {
    {"LogActive", 0, [](TVantorModuleOptions& o) { o.SetLogActive(!o.LogActive()); },
     [](const TVantorModuleOptions& o) { return int(o.LogActive()); }},
    {"FiltersActive", 1, [](TVantorModuleOptions& o) { o.SetFiltersActive(!o.FiltersActive()); },
     [](const TVantorModuleOptions& o) { return int(o.FiltersActive()); }},
    {"LogInMailBody", 3, [](TVantorModuleOptions& o) { o.SetLogInMailBody(!o.LogInMailBody()); },
     [](const TVantorModuleOptions& o) { return int(o.LogInMailBody()); }},
    {"SaveLog", 4, [](TVantorModuleOptions& o) { o.SetSaveLog(!o.SaveLog()); },
     [](const TVantorModuleOptions& o) { return int(o.SaveLog()); }},
    {"FreezeCheck", 6, [](TVantorModuleOptions& o) { o.SetFreezeCheck(!o.FreezeCheck()); },
     [](const TVantorModuleOptions& o) { return int(o.FreezeCheck()); }},
    {"CloseAction", 47, [](TVantorModuleOptions& o) { o.SetCloseAction(TCloseAction::Restart); },
     [](const TVantorModuleOptions& o) { return int(o.CloseAction()); }},
    {"CloseButtonVisible", 48,
     [](TVantorModuleOptions& o) { o.SetCloseButtonVisible(!o.CloseButtonVisible()); },
     [](const TVantorModuleOptions& o) { return int(o.CloseButtonVisible()); }},
    {"RepeatAction", 145,
     [](TVantorModuleOptions& o) { o.SetRepeatAction(TCloseAction::Terminate); },
     [](const TVantorModuleOptions& o) { return int(o.RepeatAction()); }},
};

} // namespace

// The fixture must be exactly 573 bytes before any comparison. Each flag is then flipped alone on
// a fresh object, and the stored form may differ from the fixture only in that field's byte, by
// its low bit.
TEST(OptionsStream, SaveWritesTheFieldsInTheStoredOrder) {
    TVantorModuleOptions o("", false);
    SetFixtureValues(o);
    const std::string expected = FixtureBytes();
    ASSERT_EQ(expected.size(), 573u);
    EXPECT_EQ(Saved(o), expected);
    for (const TFlagField& f : kFlagFields) {
        TVantorModuleOptions flipped("", false);
        SetFixtureValues(flipped);
        f.flip(flipped);
        std::string changed = expected;
        changed[f.offset] = static_cast<char>(changed[f.offset] ^ 1);
        EXPECT_EQ(Saved(flipped), changed) << f.name << " belongs at " << f.offset;
    }
}

// Every field is checked after loading the fixture. Then each flag byte is flipped in the input,
// and only that option must read the opposite value.
TEST(OptionsStream, LoadReadsEachFieldFromItsPlace) {
    const std::string bytes = FixtureBytes();
    TVantorModuleOptions o("", false);
    LoadBytes(o, bytes, 505);
    EXPECT_TRUE(o.LogActive());
    EXPECT_FALSE(o.FiltersActive());
    EXPECT_EQ(o.LogFlags(), 0x2B);
    EXPECT_TRUE(o.LogInMailBody());
    EXPECT_FALSE(o.SaveLog());
    EXPECT_EQ(o.StartTab(), 5);
    EXPECT_TRUE(o.FreezeCheck());
    EXPECT_EQ(o.FreezeSeconds(), 7);
    EXPECT_EQ(o.FreezeText(), "Fz");
    EXPECT_EQ(o.MailSender(), "me@x");
    EXPECT_EQ(o.MailServer(), "smtp");
    EXPECT_EQ(o.MailPort(), 2525);
    EXPECT_EQ(o.MailLogin(), "lg");
    EXPECT_EQ(o.MailPassword(), "pw");
    EXPECT_EQ(o.CloseAction(), TCloseAction::Terminate);
    EXPECT_FALSE(o.CloseButtonVisible());
    EXPECT_EQ(o.LogCapacity(), 99);
    EXPECT_EQ(o.CloseButtonAfter(), 8);
    EXPECT_EQ(o.MailRecipients(), "to@y");
    EXPECT_EQ(o.MailSubject(), "Subj");
    EXPECT_EQ(o.MailMethod(), TMailMethod::SmtpServer);
    EXPECT_EQ(o.ReportItems().Bytes, (std::array<uint8_t, 5>{0x12, 0x34, 0x56, 0x78, 0x9A}));
    EXPECT_EQ(o.LogFolder(), "C:\\L");
    EXPECT_EQ(o.WebMethod(), TWebMethod::Ftp);
    EXPECT_EQ(o.WebAddress(), "w.org");
    EXPECT_EQ(o.WebServerLogin(), "wl");
    EXPECT_EQ(o.WebServerPassword(), "wpw");
    EXPECT_EQ(o.WebServerPort(), 2121u);
    EXPECT_EQ(o.ExtraFiles(), "x.txt");
    EXPECT_EQ(o.SendFlags(), 0x3A5);
    EXPECT_EQ(o.DialogFlags(), 0xE1);
    EXPECT_EQ(o.DialogCloseSeconds(), 30);
    EXPECT_EQ(o.SupportAddress(), "sa");
    EXPECT_EQ(o.HtmlTemplate(), "<p>");
    EXPECT_EQ(o.StackFlags(), 0x13);
    EXPECT_EQ(o.BehaviourFlags(), 0x4F);
    EXPECT_EQ(o.RepeatAction(), TCloseAction::Restart);
    EXPECT_EQ(o.RepeatLimit(), 4);
    EXPECT_EQ(o.RepeatMinutes(), 6);
    ASSERT_EQ(o.FilterClasses().Count(), 2);
    ASSERT_EQ(o.FilterTexts().Count(), 2);
    EXPECT_EQ(o.FilterClasses()[0], "EA");
    EXPECT_EQ(o.FilterTexts()[0], "m");
    EXPECT_EQ(o.FilterClasses()[1], "EB");
    EXPECT_EQ(o.FilterTexts()[1], "");
    EXPECT_EQ(o.MailBody(), "Body");
    EXPECT_EQ(o.Text(0), "T");
    EXPECT_EQ(o.Text(1), "");
    EXPECT_EQ(o.Text(95), "U");
    // f.get(o) is the value read from the unflipped fixture, so the flipped load must give it XOR
    // 1.
    for (const TFlagField& f : kFlagFields) {
        std::string flipped = bytes;
        flipped[f.offset] = static_cast<char>(flipped[f.offset] ^ 1);
        TVantorModuleOptions p("", false);
        LoadBytes(p, flipped, 505);
        EXPECT_EQ(f.get(p), f.get(o) ^ 1) << f.name << " is read from " << f.offset;
    }
}

// Three classes and one text are saved as three pairs. On load, the text list is padded with empty
// strings to the same length, and the single text stays at index 0.
TEST(OptionsStream, FiltersAreWrittenAsPairsOfTheLongerList) {
    TVantorModuleOptions o("", false);
    o.FilterClasses().Add("EA");
    o.FilterClasses().Add("EB");
    o.FilterClasses().Add("EC");
    o.FilterTexts().Add("only one");
    TVantorModuleOptions loaded("", false);
    LoadBytes(loaded, Saved(o), 505);
    ASSERT_EQ(loaded.FilterClasses().Count(), 3);
    ASSERT_EQ(loaded.FilterTexts().Count(), 3);
    EXPECT_EQ(loaded.FilterClasses()[2], "EC");
    EXPECT_EQ(loaded.FilterTexts()[0], "only one");
    EXPECT_EQ(loaded.FilterTexts()[1], "");
    EXPECT_EQ(loaded.FilterTexts()[2], "");
}

// A CRLF at the very end is dropped only when it is the string's first line break: "abc\r\n" loses
// it, while "a\r\nb\r\n" and "abc\r\n\r\n" keep theirs, and a lone LF is never dropped. Saving
// leaves the value in memory as it was.
TEST(OptionsStream, StringsAreMaskedAndLoseOneTrailingLineBreak) {
    struct Case {
        std::string value, stored;
    };
    const Case cases[] = {
        {"", ""},
        {"abc\r\n", "abc"},
        {"\r\n", ""},
        {"a\r\nb\r\n", "a\r\nb\r\n"}, // the first line break is not at the end
        {"abc\r\n\r\n", "abc\r\n\r\n"},
        {"\n", "\n"},
    };
    for (const Case& c : cases) {
        TVantorModuleOptions o("", false);
        o.SetMailSubject(c.value);
        std::string bytes = Saved(o);
        TVantorModuleOptions loaded("", false);
        LoadBytes(loaded, bytes, 505);
        EXPECT_EQ(loaded.MailSubject(), c.stored) << c.value;
        EXPECT_EQ(o.MailSubject(), c.value) << "the option in memory is not changed";
    }
    TVantorModuleOptions o("", false);
    o.SetFreezeText("AB");
    std::string bytes = Saved(o);
    // LogActive .. FreezeSeconds take 11 bytes; then the length and the masked text.
    EXPECT_EQ(bytes.substr(11, 6), std::string("\x02\0\0\0", 4) + "\x7C\x7F");
}

TEST(OptionsStream, OlderVersionsLoadWithTheirConversions) {
    struct Case {
        uint16_t version;
        TOldBlockValues stored;
        uint8_t dialogFlags; // ShowException (bit 0) and OwnLook (bit 7) as loaded
        TMailMethod mailMethod;
        int32_t freezeSeconds; // -1: not stored, the default stays
        uint16_t sendFlags;
    };
    TOldBlockValues server;
    server.mailServer = "smtp.old";
    server.mailMethod = 1;
    TOldBlockValues noServer;
    noServer.mailMethod = 3;
    TOldBlockValues millis;
    millis.freezeSeconds = 5000;
    // Before 450, ShowException is stored inverted, so a stored 1 clears bit 0; the OwnLook byte
    // from 403 sets bit 7. FreezeSeconds stored at 420 and 421 are divided by 1000 (5000 gives 5),
    // while 422 keeps 5000. At 449, method 1 with a server gives SmtpServer and 3 without a server
    // gives MailClient, but at 499 a stored 1 gives MailClient. From 450 to 499, OldBlock writes
    // WholeLog 1 and AttachScreenshot 0 into SendFlags.
    const Case cases[] = {
        {449, server, (31 & ~1) | 0x80, TMailMethod::SmtpServer, 0, 81}, // 1 inverted: cleared
        {449, noServer, (31 & ~1) | 0x80, TMailMethod::MailClient, 0, 81},
        {420, millis, (31 & ~1) | 0x80, TMailMethod::None, 5, 81},
        {421, millis, (31 & ~1) | 0x80, TMailMethod::None, 5, 81},
        {422, millis, (31 & ~1) | 0x80, TMailMethod::None, 5000, 81},
        {400, TOldBlockValues{}, (31 & ~1), TMailMethod::None, -1, 81}, // no OwnLook byte
        {450, TOldBlockValues{}, 31 | 0x80, TMailMethod::None, 0,
         (81 | sfWholeLog) & ~sfAttachScreenshot},
        {499, server, 31 | 0x80, TMailMethod::MailClient, 0,
         (81 | sfWholeLog) & ~sfAttachScreenshot},
    };
    for (const Case& c : cases) {
        // The block is followed by the texts that version stored; texts it lacked must keep their
        // defaults, as the loop below checks.
        TBlock b = OldBlock(c.version, c.stored);
        AppendTexts(b, SkippedTexts(c.version));
        TVantorModuleOptions o("", false);
        ASSERT_NO_THROW(LoadBytes(o, b.bytes, c.version)) << c.version;
        EXPECT_EQ(o.DialogFlags(), c.dialogFlags) << c.version;
        EXPECT_EQ(o.MailMethod(), c.mailMethod) << c.version;
        // The -1 case is version 400, which stores no freeze fields, so the default of 60 stays.
        EXPECT_EQ(o.FreezeSeconds(), c.freezeSeconds < 0 ? 60 : c.freezeSeconds) << c.version;
        EXPECT_EQ(o.SendFlags(), c.sendFlags) << c.version;
        EXPECT_EQ(o.LogFolder(), "D:\\OldLogs") << c.version;
        EXPECT_EQ(o.MailBody(), "old body") << c.version;
        EXPECT_EQ(o.MailSender(), c.version >= 450 ? "old@sender" : "vantorlog@localhost");
        EXPECT_EQ(o.MailPort(), c.version >= 450 ? 587 : 25) << c.version;
        EXPECT_EQ(o.MailLogin(), c.version > 420 ? "oldlogin" : "") << c.version;
        // OldBlock stores SaveLog as 0 after 400, so only the 400 case keeps the default true.
        EXPECT_EQ(o.SaveLog(), c.version <= 400) << "SaveLog is stored after 400";
        EXPECT_EQ(o.StartTab(), c.version > 400 ? 2 : 0) << c.version;
        for (int i : SkippedTexts(c.version))
            EXPECT_EQ(o.Text(i), kDefaultTexts[static_cast<size_t>(i)])
                << c.version << " text " << i;
        EXPECT_EQ(o.Text(0), "old text 0");
        EXPECT_EQ(o.UpdateDepth(), 0);
    }
}

// Loading at 499 reads four old item bytes. Old bits 0-3, 5-19 and 23-26 move down to new bits
// 0-22, skipping the dropped ones. New bits 23-26 come from old bits 32-35, which are the fifth
// byte already in the object (0x0F), and bits 27-39 end up clear.
TEST(OptionsStream, OldReportItemsAreRenumbered) {
    TOldBlockValues x;
    // Old bits 0..31 set: 0-3 and 5-19 and 23-26 keep meaning, 4 and 20-22 and 27-31 drop.
    x.items = {0xFF, 0xFF, 0xFF, 0xFF};
    TBlock b = OldBlock(499, x);
    AppendTexts(b, SkippedTexts(499));
    TVantorModuleOptions o("", false);
    TReportItems before;
    before.Bytes = {0, 0, 0, 0, 0x0F}; // old bits 32..35: the fifth byte before the read
    o.SetReportItems(before);
    LoadBytes(o, b.bytes, 499);
    for (int bit = 0; bit <= 22; ++bit)
        EXPECT_TRUE(o.ReportItems().Has(bit)) << bit;
    for (int bit = 23; bit <= 26; ++bit)
        EXPECT_TRUE(o.ReportItems().Has(bit)) << "from the old fifth byte, bit " << bit;
    for (int bit = 27; bit <= 39; ++bit)
        EXPECT_FALSE(o.ReportItems().Has(bit)) << bit;

    // 0x10 is old bit 4, and 0x70 in the third byte is old bits 20-22. These are exactly the
    // dropped bits, so the 23 kept positions must all read 0.
    x.items = {0x10, 0x00, 0x70, 0x00}; // only old bits 4 and 20..22: none survive
    TBlock c = OldBlock(449, x);
    AppendTexts(c, SkippedTexts(449));
    TVantorModuleOptions p("", false);
    LoadBytes(p, c.bytes, 449);
    for (int bit = 0; bit < 23; ++bit)
        EXPECT_FALSE(p.ReportItems().Has(bit)) << bit;
}

// Every prefix of the stored form, from empty up to one byte short, must throw EReadError and
// still leave UpdateDepth at 0.
TEST(OptionsStream, EveryTruncationFailsCleanlyAndClosesTheBracket) {
    TVantorModuleOptions source("", false);
    ChangeEverything(source);
    const std::string bytes = Saved(source);
    for (size_t length = 0; length < bytes.size(); ++length) {
        TVantorModuleOptions o("", false);
        EXPECT_THROW(LoadBytes(o, bytes.substr(0, length), 505), EReadError) << length;
        ASSERT_EQ(o.UpdateDepth(), 0) << length;
    }
}

// Each length written over FreezeText's length, from 100000 up to 0xFFFFFFFF, is larger than the
// whole block, and must be refused with a message containing "Invalid string length".
TEST(OptionsStream, ImpossibleLengthsAndCountsAreRefused) {
    TVantorModuleOptions source("", false);
    std::string bytes = Saved(source);
    auto withU32At = [&](size_t at, uint32_t v) {
        std::string b = bytes;
        for (int k = 0; k < 4; ++k)
            b[at + k] = static_cast<char>(v >> (8 * k));
        return b;
    };
    // Offset 11 is past the seven one-byte fields and the four bytes of FreezeSeconds.
    const size_t freezeTextLength = 11;
    for (uint32_t bad : {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 100000u}) {
        TVantorModuleOptions o("", false);
        try {
            LoadBytes(o, withU32At(freezeTextLength, bad), 505);
            ADD_FAILURE() << bad;
        } catch (const EReadError& e) {
            EXPECT_NE(e.Message().find("Invalid string length"), std::string::npos);
        }
        EXPECT_EQ(o.UpdateDepth(), 0);
    }
    // The filter count is followed by MailBody (empty) and the 96 default texts.
    size_t tail = 4 + 4;
    for (int i = 0; i < kTextCount; ++i)
        tail += 4 + std::string(kDefaultTexts[static_cast<size_t>(i)]).size();
    const size_t filterCount = bytes.size() - tail;
    TVantorModuleOptions o("", false);
    // Both counts promise far more pairs than bytes remain, so the load must throw.
    EXPECT_THROW(LoadBytes(o, withU32At(filterCount, 0x10000000u), 505), EReadError);
    EXPECT_THROW(LoadBytes(o, withU32At(filterCount, 0xFFFFFFFFu), 505), EReadError);
}

// A stored length of 0 must load as an empty text rather than leave the default freeze text in
// place.
TEST(OptionsStream, AnEmptyStringLoadsAsEmpty) {
    TVantorModuleOptions source("", false);
    source.SetFreezeText("");
    TVantorModuleOptions o("", false);
    LoadBytes(o, Saved(source), 505);
    EXPECT_EQ(o.FreezeText(), "");
}

TEST(OptionsFile, LumaroOptionsGiveTheProgramsBlock) {
    // OptionsBlockFromFile turns the program's options file into a stored block, which must be
    // exactly 2004 bytes and load at 505 with the values checked below.
    std::string block = OptionsBlockFromFile(ReadSourceFile("app/Lumaro.options"));
    EXPECT_EQ(block.size(), 2004u);
    TVantorModuleOptions o("", false);
    LoadBytes(o, block, 505);
    EXPECT_TRUE(o.LogActive());
    EXPECT_TRUE(o.FiltersActive());
    EXPECT_EQ(o.LogFlags(), 48);
    EXPECT_FALSE(o.LogInMailBody());
    EXPECT_TRUE(o.SaveLog());
    EXPECT_EQ(o.StartTab(), 0);
    EXPECT_FALSE(o.FreezeCheck());
    EXPECT_EQ(o.FreezeSeconds(), 0);
    EXPECT_EQ(o.MailPort(), 25);
    EXPECT_EQ(o.CloseAction(), TCloseAction::Restart);
    EXPECT_TRUE(o.CloseButtonVisible());
    EXPECT_EQ(o.LogCapacity(), 32);
    EXPECT_EQ(o.CloseButtonAfter(), 3);
    EXPECT_EQ(o.MailMethod(), TMailMethod::None);
    EXPECT_EQ(o.ReportItems(), TReportItems{});
    EXPECT_EQ(o.WebMethod(), TWebMethod::None);
    EXPECT_EQ(o.WebServerPort(), 0u);
    EXPECT_EQ(o.SendFlags(), 65);
    EXPECT_EQ(o.DialogFlags(), 159);
    EXPECT_EQ(o.DialogCloseSeconds(), 0);
    EXPECT_EQ(o.StackFlags(), 15);
    EXPECT_EQ(o.BehaviourFlags(), 48);
    EXPECT_EQ(o.RepeatAction(), TCloseAction::Restart);
    EXPECT_EQ(o.RepeatLimit(), 10);
    EXPECT_EQ(o.RepeatMinutes(), 1);
    EXPECT_EQ(o.FilterClasses().Count(), 0);
}

// Lines starting with '#' or ';' are comments, names and values are trimmed, quoted values take
// escapes such as \r, \n and \x21, and numbers may be hex. ReportItems 0x...03 sets bits 0 and 1
// only. A [Filters] section replaces both filter lists instead of adding to them, and "" gives an
// empty text.
TEST(OptionsFile, NamesOptionsTextsAndFilters) {
    TVantorModuleOptions o("", false);
    o.FilterClasses().Add("EOld");
    o.FilterTexts().Add("old");
    ReadOptionsFile("# comment\n; another\n[Options]\n"
                    "  LogFolder = C:\\Logs  \n"
                    "FreezeText = \"Stuck.\\r\\nWait.\\x21\"\n"
                    "LogFlags = 0x3F\n"
                    "ReportItems = 0x0000000003\n"
                    "Enabled = False\n"
                    "[Texts]\n15 = \"&End\"\n"
                    "[Filters]\nEDivByZero = Division by zero\nEAbort = \"\"\n",
                    o);
    EXPECT_EQ(o.LogFolder(), "C:\\Logs");
    EXPECT_EQ(o.FreezeText(), "Stuck.\r\nWait.!");
    EXPECT_EQ(o.LogFlags(), 0x3F);
    EXPECT_TRUE(o.ReportItems().Has(0));
    EXPECT_TRUE(o.ReportItems().Has(1));
    EXPECT_FALSE(o.ReportItems().Has(2));
    EXPECT_FALSE(o.Enabled());
    EXPECT_EQ(o.Text(15), "&End");
    ASSERT_EQ(o.FilterClasses().Count(), 2) << "the file's filters replace the object's";
    EXPECT_EQ(o.FilterClasses()[0], "EDivByZero");
    EXPECT_EQ(o.FilterTexts()[0], "Division by zero");
    EXPECT_EQ(o.FilterTexts()[1], "");
}

// Each error message starts with its line, counted from 1, and UpdateDepth must be back at 0 after
// the throw. The limits shown are 63 for LogFlags, 32767 for MailPort and 95 for a text index; a
// minus sign is not read as part of a number.
TEST(OptionsFile, MistakesAreReportedWithTheirLine) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"LogFlags = 1\n", "line 1: an entry before the first section"},
        {"[Options]\nLogFlag = 1\n", "line 2: unknown option LogFlag"},
        {"[Options]\nLogFlags = 64\n", "line 2: 64 is too large (at most 63)"},
        {"[Options]\nMailPort = 99999\n", "line 2: 99999 is too large (at most 32767)"},
        {"[Options]\nLogCapacity = -1\n", "line 2: \"-1\" is not a number"},
        {"[Options]\nFreezeText = \"open\n", "line 2: the quoted text is not closed"},
        {"[Options]\nFreezeText = \"a\\q\"\n", "line 2: unknown escape \\q"},
        {"[Options]\nFreezeText = \"a\" b\n", "line 2: text after the closing quote"},
        {"[Texts]\n96 = x\n", "line 2: 96 is too large (at most 95)"},
        {"[Colours]\n", "line 1: unknown section [Colours]"},
        {"[Options\n", "line 1: a section name ends with ]"},
        {"[Options]\nno equals sign\n", "line 2: \"name = value\" is expected"},
        {"[Filters]\n = message\n", "line 2: a filter needs a class name"},
    };
    for (const Case& c : cases) {
        TVantorModuleOptions o("", false);
        try {
            ReadOptionsFile(c.text, o);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const EReadError& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
        EXPECT_EQ(o.UpdateDepth(), 0);
    }
}

// A folder is joined with the program's base name and ".elf", with or without a trailing
// backslash. A LogFolder ending in ".elf", in any case, is used as the full file name. With
// lfComputerNameInLogName, "_" and the computer name go before the extension, with ':', '*', '?',
// '"', '<', '>', '|', '/' and '\' each turned into '_'. An empty LogFolder uses the program's own
// folder, and an empty program name falls back to the module file name.
TEST(Options, LogFileNameFollowsFolderExtensionAndComputerName) {
    struct Case {
        const char* logFolder;
        const char* name;
        bool computerName;
        const char* computer;
        const char* expected;
    };
    const Case cases[] = {
        {"C:\\Logs", "C:\\App\\prog.exe", false, "", "C:\\Logs\\prog.elf"},
        {"C:\\Logs\\", "C:\\App\\prog.exe", false, "", "C:\\Logs\\prog.elf"},
        {"D:\\x.ELF", "C:\\App\\prog.exe", false, "", "D:\\x.ELF"},
        {"C:\\Logs", "C:\\App\\prog.exe", true, "PC1", "C:\\Logs\\prog_PC1.elf"},
        {"", "C:\\App\\prog.exe", false, "", "C:\\App\\prog.elf"},
        {"", "", false, "", "C:\\Module\\lib.elf"}, // empty: the module's own name
        {"", "C:\\App\\noext", false, "", "C:\\App\\noext.elf"},
        {"", "C:\\App.dir\\prog", false, "", "C:\\App.dir\\prog.elf"},
        {"", "prog.exe", false, "", "prog.elf"}, // no folder: not the drive's root
        {"D:\\x.elf", "C:\\App\\prog.exe", true, "A:B*C?\"<>|/\\", "D:\\x_A_B_C_______.elf"},
    };
    for (const Case& c : cases) {
        TVantorModuleOptions o("C:\\Module\\lib.dll", false);
        o.SetLogFolder(c.logFolder);
        if (c.computerName)
            o.SetLogFlags(o.LogFlags() | lfComputerNameInLogName);
        EXPECT_EQ(o.LogFileName(c.name, c.computer), c.expected) << c.logFolder << " " << c.name;
    }
}

TEST(Options, PublicationBlockName) {
    // The first number becomes 8 hex digits (0x1A2B gives 00001A2B), the second 8 more, followed
    // by "MODULE".
    EXPECT_EQ(PublicationBlockName(0x1A2B, 0x00400000), "00001A2B00400000MODULE");
}
