/*
 * Checks the mail builders in MailMessage.h: recipient splitting, the content type chosen from a
 * file name, the multipart body that MimeBody builds, and the text that MailMessageText hands to a
 * server. Small helpers split output at CRLF, cut out the text part of a body and undo
 * quoted-printable, so the tests can compare decoded content with the input. Expected bodies are
 * written line by line, so the expected list ends with the empty string that follows the final
 * CRLF.
 */
#include "report/delivery/MailMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Splits only at CRLF pairs, so a lone CR or LF stays inside a line, which the dot-termination
// test relies on to detect them. The piece after the last CRLF is always pushed: "a\r\n" gives
// {"a", ""}, and text without any CRLF gives one element.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    lines.push_back(text.substr(start));
    return lines;
}

// The text between the first empty line after a part's headers and the next
// boundary line.
std::string TextPart(const std::string& body) {
    // The search starts at the first "Content-Transfer-Encoding" header, which belongs to the text
    // part, then skips the blank line after the headers; the +4 steps over the CRLFCRLF itself.
    const size_t start = body.find("\r\n\r\n", body.find("Content-Transfer-Encoding")) + 4;
    // The text stops before the CRLF that precedes the next "--=_" boundary, so that CRLF is not
    // part of the returned text.
    const size_t end = body.find("\r\n--=_", start);
    return body.substr(start, end - start);
}

// Undoes quoted-printable. "=" followed by CRLF is a soft break and is dropped together with the
// CRLF; "=XY" becomes the byte with hex value XY, so "=3D" gives '='; every other byte is copied
// unchanged.
std::string DecodeQuotedPrintable(const std::string& text) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=') {
            result += text[i];
        } else if (text.compare(i + 1, 2, "\r\n") == 0) {
            i += 2;
        } else {
            // stoi reads the two characters as base 16; a malformed pair throws, which fails the
            // test.
            result += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
    }
    return result;
}

} // namespace

// SplitRecipients trims spaces, takes both ';' and ',' as separators and drops empty entries, so
// input made only of separators gives an empty list. AttachmentContentType gives image/png only
// when ".png" is the final extension, in any case; a bare "png" with no dot does not count.
TEST(MailMessage, RecipientsAndContentTypes) {
    using TList = std::vector<std::string>;
    EXPECT_EQ(TList({"a@example.com", "b@example.com"}),
              SplitRecipients(" a@example.com; ;b@example.com ,"));
    EXPECT_EQ(TList(), SplitRecipients(" ; , "));
    EXPECT_EQ(TList({"x"}), SplitRecipients("x"));
    struct {
        const char* Path;
        const char* Type;
    } types[] = {{"C:\\t\\Screenshot.png", "image/png"},
                 {"shot.PNG", "image/png"},
                 {"shot.PNG.txt", "application/octet-stream"},
                 {"png", "application/octet-stream"},
                 {"Report.txt", "application/octet-stream"}};
    // The path is streamed into the failure message so that a failing case names itself.
    for (const auto& t : types)
        EXPECT_EQ(t.Type, AttachmentContentType(t.Path)) << t.Path;
}

TEST(MailMessage, AttachmentsTravelInBase64LinesOfEighty) {
    const std::string sixty(60, 'x'); // 80 characters of Base64 exactly
    const std::string body = MimeBody("Hello", {{"a.bin", "application/octet-stream", sixty},
                                                {"b.bin", "application/octet-stream", "ab"}});
    // "xxx" is "eHh4": sixty bytes make one full line.
    std::string xxx;
    for (int i = 0; i < 20; ++i)
        xxx += "eHh4";
    // After the full 80-character line of "a.bin", two empty lines come before the next boundary.
    // The short last line "YWI=" of "b.bin" (two bytes, padded with one '=') is followed directly
    // by the closing boundary. The comparison is exact, so any change to line breaks in MimeBody
    // must update this list.
    const std::vector<std::string> expected = {"This is a multi-part message in MIME format",
                                               "",
                                               "--=_xcjvnxkbhvfkxzhfdbvzldjhfv",
                                               "Content-Type: text/plain",
                                               "Content-Transfer-Encoding: 7bit",
                                               "",
                                               "Hello",
                                               "",
                                               "--=_xcjvnxkbhvfkxzhfdbvzldjhfv",
                                               "Content-Type: application/octet-stream;",
                                               "        name=\"a.bin\"",
                                               "Content-Transfer-Encoding: base64",
                                               "Content-Disposition: attachment;",
                                               "        filename=\"a.bin\"",
                                               "",
                                               xxx,
                                               "",
                                               "",
                                               "--=_xcjvnxkbhvfkxzhfdbvzldjhfv",
                                               "Content-Type: application/octet-stream;",
                                               "        name=\"b.bin\"",
                                               "Content-Transfer-Encoding: base64",
                                               "Content-Disposition: attachment;",
                                               "        filename=\"b.bin\"",
                                               "",
                                               "YWI=",
                                               "--=_xcjvnxkbhvfkxzhfdbvzldjhfv--",
                                               ""};
    EXPECT_EQ(expected, Lines(body));
}

// The text must end with a lone "." line, no earlier line may be ".", and no line may hold a bare
// CR or LF. This shows that lone CRs and LFs in the body become CRLF and that lines starting with
// a dot gain a second dot. The CRLF in the subject becomes two spaces, which keeps "Bcc:" inside
// the Subject line.
TEST(MailMessage, TheDataEndsOnlyAtItsTerminatingLine) {
    TMailHeaders headers;
    headers.Date = "Sat, 12 Dec 2026 21:00:00 +0000";
    headers.Sender = "app@example.com";
    headers.Subject = "Crash\r\nBcc: victim@example.com";
    headers.Recipient = "dev@example.com";
    headers.TickCount = 1234;
    // Lone CRs and LFs, a line that is a dot, a line that starts with one.
    const std::string text = MailMessageText(headers, MimeBody("one\n.\r.two\nthree\r\n.\n", {}));
    const std::vector<std::string> lines = Lines(text);
    EXPECT_EQ(".", lines.back());
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_NE(".", lines[i]) << i;
        EXPECT_EQ(std::string::npos, lines[i].find_first_of("\r\n")) << i;
    }
    // Traced from the body "one\n.\r.two\nthree\r\n.\n": the lone LF after "one" becomes CRLF, "."
    // becomes "..", the lone CR becomes CRLF, ".two" becomes "..two", "three\r\n" stays as it is,
    // and the last "." plus LF becomes "..\r\n".
    EXPECT_NE(std::string::npos, text.find("\r\none\r\n..\r\n..two\r\nthree\r\n..\r\n"));
    EXPECT_NE(std::string::npos, text.find("Subject: Crash  Bcc: victim@example.com\r\n"));
    // TickCount 1234 becomes the part of the Message-ID before the '@'.
    EXPECT_NE(std::string::npos, text.find("Message-ID: <1234@"));
    // Date must be the very first header (offset 0), followed directly by From with the sender in
    // angle brackets.
    EXPECT_EQ(0u,
              text.find("Date: Sat, 12 Dec 2026 21:00:00 +0000\r\nFrom: <app@example.com>\r\n"));
}

// The long line holds 500 + 3 + 700 + 1 = 1204 bytes, which forces quoted-printable. It includes
// '=', the byte 0xE9 and a trailing space, and all of them must come back unchanged from decoding,
// together with the short first line and ".dot". Soft breaks must keep every encoded line at 76
// characters or fewer.
TEST(MailMessage, ALineTooLongForServersTravelsQuotedPrintable) {
    const std::string longLine = std::string(500, 'a') + "= \xE9" + std::string(700, 'b') + " ";
    const std::string bodyText = "short line\r\n" + longLine + "\r\n.dot";
    const std::string body = MimeBody(bodyText, {});
    EXPECT_NE(std::string::npos, body.find("Content-Transfer-Encoding: quoted-printable"));
    const std::string part = TextPart(body);
    for (const std::string& line : Lines(part))
        EXPECT_LE(line.size(), 76u) << line;
    EXPECT_EQ(bodyText, DecodeQuotedPrintable(part));
    // 998 bytes still go as they are.
    const std::string edge = std::string(998, 'c');
    // TextPart returns the raw part text, so an equal result shows that the 998-byte line got
    // neither soft breaks nor escapes.
    EXPECT_EQ(edge, TextPart(MimeBody(edge, {})));
}
