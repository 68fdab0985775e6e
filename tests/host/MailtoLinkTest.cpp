/*
 * Tests how MailtoLink.h builds a mailto link and the command line that starts a mail program with
 * it. MailtoEncode percent-encodes every byte except ASCII letters, digits, '-' and bytes from
 * 0x80 up, using upper-case hex. MailtoCommandLine puts the link in place of each "%1" in a
 * command.
 */
#include "report/delivery/MailtoLink.h"

#include <gtest/gtest.h>

TEST(MailtoLink, EncodingKeepsLettersDigitsDashAndHighBytes) {
    struct Case {
        std::string text, encoded;
    } cases[] = {
        {"", ""},
        {"Az-09", "Az-09"},
        {"a b", "a%20b"},
        {"line\r\nnext", "line%0D%0Anext"},
        {"\xE4\xF6\xFF\x80", "\xE4\xF6\xFF\x80"},
        {"_.~+", "%5F%2E%7E%2B"}, // what URLs usually keep is encoded here
        {"?&=%#\"", "%3F%26%3D%25%23%22"},
        {std::string("\0\x01\x1F\x7F", 4), "%00%01%1F%7F"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MailtoEncode(c.text), c.encoded) << c.text;
}

TEST(MailtoLink, TheLinkCarriesTheRecipientsAsTheyAreAndTheBodyWithTheReport) {
    const std::string body = MailtoBody("Hello there", "Report: x");
    // MailtoBody joins the message and the report with three CRLFs, which appear in the link as
    // three "%0D%0A".
    EXPECT_EQ(body, "Hello there\r\n\r\n\r\nReport: x");
    EXPECT_EQ(MailtoLink("a@x.org;b@y.org", "Bug 1", body),
              "mailto:a@x.org;b@y.org?Subject=Bug%201"
              "&Body=Hello%20there%0D%0A%0D%0A%0D%0AReport%3A%20x");
}

// Only "%1" is replaced: "%2" and a lone "%" stay, a command without "%1" comes back unchanged,
// and "%1%1" gives the link twice. The inserted link is not scanned again, so the "%1F" inside it
// survives.
TEST(MailtoLink, EveryPercentOneOfTheCommandIsTheLinkAndOnlyThose) {
    // A subject byte 0x1F encodes as "%1F": the link is not searched again.
    const std::string link = MailtoLink("a@x.org", "\x1F", "");
    ASSERT_EQ(link, "mailto:a@x.org?Subject=%1F&Body=");
    struct Case {
        std::string command, line;
    } cases[] = {
        {"\"C:\\mail.exe\" \"%1\"", "\"C:\\mail.exe\" \"" + link + "\""},
        {"mail.exe -compose %1 -also %1", "mail.exe -compose " + link + " -also " + link},
        {"mail.exe %1%1", "mail.exe " + link + link},
        {"mail.exe -new", "mail.exe -new"},
        {"mail.exe %2 %", "mail.exe %2 %"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MailtoCommandLine(c.command, link), c.line) << c.command;
}
