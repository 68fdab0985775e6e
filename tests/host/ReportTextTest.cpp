/*
 * Tests the report's text helpers: RTF escaping, the RTF rendering of the general and call stack
 * sections, mail-header dates and their zone offsets, operating system names, and a section runner
 * that either turns a failure into an exception or hands it to an error procedure. The RTF tests
 * build every document with the same Frame() and compare only what Body() leaves once the fixed
 * kHeader prefix and the closing brace are removed. The runner tests share seenSection, which
 * RecordSection fills while the failure is still the current exception.
 */
#include "report/intercept/ReportTextConversions.h"
#include "report/intercept/SectionRunner.h"
#include "framework/SysUtils.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// The values here must match kHeader: font size 8 shows there as \fs16 because RTF counts font
// size in half-points, and DashWidth 147 becomes the call stack tab stop of 147 * 15 = 2205 twips.
TRtfFrame Frame() {
    TRtfFrame f;
    f.Charset = 0;
    f.FontName = "Courier New";
    f.FontSize = 8;
    f.DashWidth = 147;
    return f;
}

// The exact prefix every converted document must start with. The colour table opens with an empty
// entry 0, so \cf1 to \cf4 in the bodies select its four listed colours in order.
const char kHeader[] = "{\\rtf1\\ansi\\ansicpg1252\\deff0\\deflang1040{\\fonttbl{"
                       "\\f0\\fmodern\\fprq1\\fcharset0 Courier New;}}\r\n"
                       "{\\colortbl "
                       ";\\red0\\green100\\blue100;\\red0\\green0\\blue0;\\red40\\green40\\blue40;"
                       "\\red0\\green0\\blue160;}\r\n"
                       "\\f0\\fs16\r\n";

// The converted lines of a document, without its frame.
std::string Body(const std::string& doc) {
    // sizeof counts the terminating null, so subtracting one compares just the header's
    // characters.
    EXPECT_EQ(doc.substr(0, sizeof kHeader - 1), kHeader);
    EXPECT_EQ(doc.back(), '}');
    // The length doc.size() - sizeof kHeader is one less than what follows the header, which drops
    // the final '}'. For a document of header plus "x}", it yields "x".
    return doc.substr(sizeof kHeader - 1, doc.size() - sizeof kHeader);
}

} // namespace

TEST(Rtf, EscapeShowsBracesAndBackslashesLiterally) {
    // CRLF becomes \par followed by the CRLF itself, so the RTF source keeps its line layout.
    EXPECT_EQ(RtfEscape("a{b}\\c\r\nd"), "a\\{b\\}\\\\c\\par\r\nd");
    EXPECT_EQ(RtfEscape("\\par"), "\\\\par") << "a backslash is escaped before it can start a word";
    // Only the CRLF pair counts as a line break; a lone CR or LF passes through unchanged.
    EXPECT_EQ(RtfEscape("lone\rcr\nlf"), "lone\rcr\nlf");
}

// Each case sits between the heading line, which gets \cf1 and bold, and a final "last" line that
// has no line break and comes out unchanged.
TEST(Rtf, GeneralSectionColoursByLineKind) {
    struct Case {
        const char* line;
        const char* converted;
    };
    // The cases expect a line ending in a colon to become a bold \cf3 sub-heading and a dash line
    // plain \cf3. For "name: value" the line splits at the first ": ", with the name in \cf2 and
    // the value in \cf4. The space after \cf4 ends the control word, so the original space is
    // still there, giving two. A line with no ": " gets only \par.
    const Case cases[] = {
        {"Application:", "\\cf3\\b Application:\\par\\b0"}, // a sub-heading: name and colon only
        {"--------------", "\\cf3 --------------\\par"},
        {"Name: Lumaro.exe", "\\cf2 Name:\\cf4  Lumaro.exe\\par"},
        {"Path: C:\\x {y}", "\\cf2 Path:\\cf4  C:\\\\x \\{y\\}\\par"},
        {"no colon here", "no colon here\\par"},
        {"Time:12:00", "Time:12:00\\par"}, // no ": "
    };
    for (const Case& c : cases) {
        std::string doc = GeneralSectionToRtf(
            std::string("General Information\r\n") + c.line + "\r\nlast", Frame());
        EXPECT_EQ(Body(doc), std::string("\\cf1\\b General Information\\par\\b0\r\n") +
                                 c.converted + "\r\nlast")
            << c.line;
    }
}

// Every line is the same 62 characters, so each expected line shows at which character positions
// colours switch and tabs replace text.
TEST(Rtf, CallStackLinesGetTheirColoursAndTabs) {
    // Ten equal lines whose characters show their positions: a..z are 1..26.
    const std::string L = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string table;
    for (int i = 0; i < 10; ++i)
        table += (i ? "\r\n" : "") + L;
    // Splits the body at CRLF; the last piece has no CRLF after it and is added after the loop.
    std::string body = Body(CallStackToRtf(table, Frame()));
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = body.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(body.substr(start, end - start));
    lines.push_back(body.substr(start));
    // ASSERT rather than EXPECT, since the indexing below would run past the vector if the count
    // differed.
    ASSERT_EQ(lines.size(), 10u);
    const std::string P = "\\par";
    // The first line expects bold \cf3, and the switch back to \cf2 without bold placed after its
    // \par.
    EXPECT_EQ(lines[0], "\\cf3\\b " + L + P + "\\cf2\\b0");
    EXPECT_EQ(lines[1], "\\cf3 " + L + P + "\\cf2");
    for (int i = 2; i <= 5; ++i)
        EXPECT_EQ(lines[static_cast<size_t>(i)], "abcde\\cf4 fghijklm\\cf2 nopqrstu\\cf4 "
                                                 "vwxyz012\\cf2 3456789ABCDEFGHIJKLMNOPQRSTUVWXYZ" +
                                                     P)
            << "line " << i + 1;
    EXPECT_EQ(lines[6], L + P) << "line 7 stays";
    // 21 dashes 147 pixels wide: a tab stop at 147 * 15 twips.
    EXPECT_EQ(lines[7], "\\pard\\tx2205\\cf3\\b abcdefghijklmnopqrstu\\tab "
                        "vwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ" +
                            P + "\\cf2\\b0");
    EXPECT_EQ(lines[8], "\\cf3 abcdefghijklmnopqr\\tab vwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ" +
                            P + "\\cf2");
    // The last line has no line break; the insertion at 96 lies past its end.
    EXPECT_EQ(lines[9], "abcdefghij\\cf4 klmnopqr\\cf2 \\tab vwxyz01234\\cf4 "
                        "56789ABCDEFGHIJKLMNOPQRSTUVWXYZ\\cf2 ");
}

// The cases expect the offset in whole hours, with halves going to the even hour. 345 minutes is
// 5.75 h and gives +0600, -210 is -3.5 h and gives -0400, and 20 is a third of an hour and gives
// +0000.
TEST(Dates, MailHeaderFormatWithTheZoneInWholeHours) {
    const TDateParts sunday{2026, 12, 6, 0, 14, 5, 9};
    struct Case {
        int offsetMinutes;
        const char* text;
    };
    const Case cases[] = {
        {60, "Sun, 6 Dec 2026 14:05:09 +0100"},   {0, "Sun, 6 Dec 2026 14:05:09 +0000"},
        {-300, "Sun, 6 Dec 2026 14:05:09 -0500"}, {600, "Sun, 6 Dec 2026 14:05:09 +1000"},
        {345, "Sun, 6 Dec 2026 14:05:09 +0600"},  // +5:45 rounds to 6
        {-210, "Sun, 6 Dec 2026 14:05:09 -0400"}, // -3:30: a half to the even hour
        {20, "Sun, 6 Dec 2026 14:05:09 +0000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DateText(sunday, c.offsetMinutes), c.text) << c.offsetMinutes;
    // The weekday name follows the fourth field (6 gives "Sat"); 31 January 2027 is itself a
    // Sunday, so the name is not worked out from the date.
    EXPECT_EQ(DateText({2027, 1, 31, 6, 0, 0, 0}, 0), "Sat, 31 Jan 2027 00:00:00 +0000");
}

// The cases expect the offset to be minus the bias plus the second field when Standard, or plus
// the third field when Daylight, with nothing added when Unknown. For {210, 0, -60, Daylight} that
// is -(210 - 60) = -150 minutes, -2.5 h, which rounds to the even -2. For {-60, 15, 0, Standard}
// it is +45 minutes, which rounds to +1.
TEST(Dates, TheZoneComesFromTheSystemsBiasWithDaylightSavingAsInForce) {
    // Universal = local + bias: a bias of 210 minutes is 3:30 behind universal time.
    const TDateParts sunday{2026, 12, 6, 0, 14, 5, 9};
    struct Case {
        TZoneBias zone;
        const char* zoneText;
    };
    const Case cases[] = {
        {{0, 0, -60, TZoneState::Standard}, "+0000"},    // London in winter
        {{0, 0, -60, TZoneState::Daylight}, "+0100"},    // London in summer
        {{-60, 0, -60, TZoneState::Daylight}, "+0200"},  // Berlin in summer
        {{300, 0, -60, TZoneState::Standard}, "-0500"},  // New York in winter
        {{210, 0, -60, TZoneState::Standard}, "-0400"},  // St. John's: -3:30 to the even -4
        {{210, 0, -60, TZoneState::Daylight}, "-0200"},  // -2:30 to the even -2
        {{-345, 0, 0, TZoneState::Unknown}, "+0600"},    // Kathmandu: +5:45
        {{-330, 0, 0, TZoneState::Unknown}, "+0600"},    // Kolkata: +5:30 to the even 6
        {{570, 0, 0, TZoneState::Unknown}, "-1000"},     // Marquesas: -9:30
        {{-630, 0, -30, TZoneState::Daylight}, "+1100"}, // Lord Howe in summer: +11:00
        {{-600, 0, -60, TZoneState::Unknown}, "+1000"},  // no daylight saving in force
        {{-840, 0, 0, TZoneState::Unknown}, "+1400"},
        {{20, 0, 0, TZoneState::Unknown}, "+0000"},    // -0:20 rounds to no offset
        {{-60, 15, 0, TZoneState::Standard}, "+0100"}, // +0:45 with the standard part
    };
    for (const Case& c : cases)
        EXPECT_EQ(DateText(sunday, UtcOffsetMinutes(c.zone)),
                  std::string("Sun, 6 Dec 2026 14:05:09 ") + c.zoneText)
            << c.zone.Bias << " " << static_cast<int>(c.zone.State);
}

// On Windows9x, 4.0 is 95 and becomes OSR 2 when the service pack text holds 'B'. Minors 10 to 89
// are 98, which becomes SE with 'A', and 90 is ME. The NT names ignore the service pack. A version
// with no name, and the Other platform, give the bare prefix with its trailing space.
TEST(OperatingSystem, NamesByPlatformAndVersion) {
    struct Case {
        TPlatform platform;
        unsigned major, minor;
        const char* sp;
        const char* name;
    };
    const Case cases[] = {
        {TPlatform::Windows9x, 4, 0, " B ", "Microsoft Windows 95 OSR 2"},
        {TPlatform::Windows9x, 4, 0, "", "Microsoft Windows 95"},
        {TPlatform::Windows9x, 4, 10, "A", "Microsoft Windows 98 SE"},
        {TPlatform::Windows9x, 4, 10, "", "Microsoft Windows 98"},
        {TPlatform::Windows9x, 4, 89, "", "Microsoft Windows 98"},
        {TPlatform::Windows9x, 4, 90, "", "Microsoft Windows ME"},
        {TPlatform::Windows9x, 4, 95, "", "Microsoft Windows "},
        {TPlatform::WindowsNT, 4, 0, "Service Pack 6", "Microsoft Windows NT 4.0"},
        {TPlatform::WindowsNT, 5, 0, "", "Microsoft Windows 2000"},
        {TPlatform::WindowsNT, 5, 1, "Service Pack 3", "Microsoft Windows XP"},
        {TPlatform::WindowsNT, 5, 2, "", "Microsoft Windows 2003"},
        {TPlatform::WindowsNT, 6, 0, "", "Microsoft Windows Vista"},
        {TPlatform::WindowsNT, 6, 1, "Service Pack 1", "Microsoft Windows 7"},
        {TPlatform::WindowsNT, 6, 3, "", "Microsoft Windows 8.1"},
        {TPlatform::WindowsNT, 6, 4, "", "Microsoft Windows "},
        {TPlatform::WindowsNT, 10, 0, "", "Microsoft Windows 10"},
        {TPlatform::WindowsNT, 11, 0, "", "Microsoft Windows "},
        {TPlatform::Other, 5, 1, "", "Microsoft Windows "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OperatingSystemName(c.platform, c.major, c.minor, c.sp), c.name);
}

namespace {
// Written by RecordSection and read by the test that installs it; that test clears it first.
std::string seenSection;
void Fails() {
    throw EReadError("disk gone");
}
void FailsOddly() {
    throw 42;
}
void Works() {}
// Runs as the error procedure, and checks that it is called while the section's exception is still
// being handled.
void RecordSection(const std::string& section) {
    seenSection = section;
    std::string message;
    EXPECT_TRUE(CurrentExceptionMessage(message)) << "the failing exception is current";
    EXPECT_EQ(message, "disk gone");
}
} // namespace

// With no error procedure, the failure comes back as an Exception naming the section and the
// original message. A thrown non-Exception value gives only the generic message.
TEST(SectionRunner, WithoutAnErrorProcedureTheFailureBecomesAnException) {
    RunSection(Works, "X.Init", nullptr);
    try {
        RunSection(Fails, "ExceptionLog.Init", nullptr);
        // Reached only if RunSection returned instead of throwing.
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Critical error at: \"ExceptionLog.Init\"\r\nError: \"disk gone\".");
    }
    try {
        RunSection(FailsOddly, "ExceptionLog.Done", nullptr);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "General internal error.");
    }
}

// Once the error procedure has seen the section name, RunSection still throws EAbort, so the
// caller's step ends without a further report.
TEST(SectionRunner, AnInstalledErrorProcedureSeesTheSectionAndTheStepEndsSilently) {
    seenSection.clear();
    EXPECT_THROW(RunSection(Fails, "HookEngine.Init", RecordSection), EAbort);
    EXPECT_EQ(seenSection, "HookEngine.Init");
}

TEST(SectionRunner, AnErrorProcedureThatFailsItselfStillEndsTheStepSilently) {
    EXPECT_THROW(
        RunSection(Fails, "Log.Init",
                   [](const std::string&) { throw std::runtime_error("no disk for the log"); }),
        EAbort);
}

// Outside a handler, CurrentExceptionMessage returns false and overwrites the argument with the
// generic message, as "stale" shows.
TEST(SectionRunner, AskedOutsideAnyHandlerThereIsNoExceptionAndNoRethrow) {
    std::string message = "stale";
    EXPECT_FALSE(CurrentExceptionMessage(message));
    EXPECT_EQ(message, "General internal error.");
    EXPECT_FALSE(CurrentExceptionIsAbort());
    try {
        throw EReadError("handled");
    } catch (...) {
    }
    // Once a catch block has finished, its exception is no longer current.
    EXPECT_FALSE(CurrentExceptionMessage(message)) << "a finished handler leaves nothing current";
}

// The cases expect EAbort and a class derived from it to count as abort, but neither a plain
// Exception nor a thrown int.
TEST(SectionRunner, AbortIsRecognisedByClassNameThroughItsAncestors) {
    class EQuiet : public EAbort {};
    struct Case {
        void (*raise)();
        bool abort;
    };
    const Case cases[] = {
        {[] { throw EAbort(); }, true},
        {[] { throw EQuiet(); }, true},
        {[] { throw Exception("x"); }, false},
        {[] { throw 1; }, false},
    };
    for (const Case& c : cases) {
        try {
            c.raise();
        } catch (...) {
            EXPECT_EQ(CurrentExceptionIsAbort(), c.abort);
        }
    }
    // ErrorCodeName gives the enumerator's own spelling.
    EXPECT_STREQ(ErrorCodeName(TVantorLogErrorCode::eeLogError), "eeLogError");
    EXPECT_STREQ(ErrorCodeName(TVantorLogErrorCode::eeWebFTPError), "eeWebFTPError");
}
