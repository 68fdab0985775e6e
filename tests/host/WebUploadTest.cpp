/*
 * Tests the pure helpers behind report upload: URL splitting with ParseWebUrl, multipart form
 * assembly from TFormFields and TFormFile lists, boundary choice, server status and reply parsing,
 * progress percentages and error texts. SplitForm plays the server's side, cutting a
 * MultipartFormBody result back into parts at its boundary lines, so the tests check each part's
 * headers and bytes rather than the raw body. ChooseFormBoundary is driven by a scripted number
 * source, so the test can see how many numbers each draw takes and that a boundary found inside
 * the content is drawn again.
 */
#include "report/delivery/WebUpload.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// The parts of a form as a server reads them: split at the boundary lines,
// each part's headers and its bytes.
struct TPart {
    // The header lines of one part, joined by CRLF, without the blank line that ends them.
    std::string Headers;
    // The part's bytes up to the CRLF that precedes the next delimiter.
    std::string Content;
};

// Expects the body to open with --boundary and CRLF, then repeatedly finds the next CRLF plus
// --boundary. Everything in between is one part, split at its first blank line. After each
// delimiter, -- and CRLF mark the end and must be the last four bytes; otherwise a CRLF starts the
// next part.
std::vector<TPart> SplitForm(const std::string& body, const std::string& boundary) {
    std::vector<TPart> parts;
    const std::string delimiter = "--" + boundary;
    // A body that does not start with the delimiter is recorded as a failure, but parsing still
    // goes on from just past it.
    EXPECT_EQ(0u, body.find(delimiter + "\r\n"));
    size_t at = delimiter.size() + 2;
    for (;;) {
        // The CRLF before the delimiter belongs to the boundary, not to the part, so a part's own
        // trailing bytes are not cut.
        const size_t next = body.find("\r\n" + delimiter, at);
        if (next == std::string::npos)
            break;
        const std::string part = body.substr(at, next - at);
        const size_t headersEnd = part.find("\r\n\r\n");
        parts.push_back({part.substr(0, headersEnd), part.substr(headersEnd + 4)});
        // Skips the CRLF and the delimiter, landing on either -- CRLF or the CRLF before the next
        // part's headers.
        at = next + 2 + delimiter.size();
        if (body.compare(at, 4, "--\r\n") == 0) {
            EXPECT_EQ(body.size(), at + 4) << "bytes after the closing boundary";
            return parts;
        }
        at += 2;
    }
    // Reached when no further delimiter turns up before a closing -- CRLF.
    ADD_FAILURE() << "no closing boundary";
    return parts;
}

} // namespace

// Each row gives the URL, whether it parses, then the scheme, user, password, host, port and path.
// The authority ends at the first slash after the scheme. The user ends at the first colon, and
// the password runs to the last @. A bracketed host keeps its brackets and colons. A missing port
// is 0, and the path loses surrounding slashes and spaces. A port that is empty, not all digits or
// too large fails the whole parse.
TEST(WebUpload, UrlsSplitTheirAuthorityFirst) {
    struct {
        const char* Url;
        bool Ok;
        const char *Scheme, *User, *Password, *Host;
        uint32_t Port;
        const char* Path;
    } cases[] = {
        // A port in the address is no user name, and the host is not its number.
        {"http://host:8080/upload", true, "http", "", "", "host", 8080, "upload"},
        {"https://reports.example.com:8443/cgi/upload.php", true, "https", "", "",
         "reports.example.com", 8443, "cgi/upload.php"},
        {"ftp://user:pa:ss@word@ftp.example.com:2121/in/box/", true, "ftp", "user", "pa:ss@word",
         "ftp.example.com", 2121, "in/box"},
        // Characters a user or a host may hold do not push everything into the path.
        {"http://us_er:pw@my_host/p", true, "http", "us_er", "pw", "my_host", 0, "p"},
        {"  host/path/  ", true, "", "", "", "host", 0, "path"},
        {"http://host", true, "http", "", "", "host", 0, ""},
        {"http://host/", true, "http", "", "", "host", 0, ""},
        {"http://[::1]:81/x", true, "http", "", "", "[::1]", 81, "x"},
        {"http://[::1]/x", true, "http", "", "", "[::1]", 0, "x"},
        // A "://" further on is no scheme.
        {"host/go?to=http://elsewhere/", true, "", "", "", "host", 0, "go?to=http://elsewhere"},
        // A colon in the path is no port.
        {"http://host/a:1/", true, "http", "", "", "host", 0, "a:1"},
        {"http://host:80x/upload", false, "", "", "", "", 0, ""},
        {"http://host:/upload", false, "", "", "", "", 0, ""},
        {"http://host:99999999999/", false, "", "", "", "", 0, ""},
    };
    for (const auto& c : cases) {
        TWebUrl url;
        ASSERT_EQ(c.Ok, ParseWebUrl(c.Url, url)) << c.Url;
        // The fields of a failed parse are not checked.
        if (!c.Ok)
            continue;
        EXPECT_EQ(c.Scheme, url.Scheme) << c.Url;
        EXPECT_EQ(c.User, url.User) << c.Url;
        EXPECT_EQ(c.Password, url.Password) << c.Url;
        EXPECT_EQ(c.Host, url.Host) << c.Url;
        EXPECT_EQ(c.Port, url.Port) << c.Url;
        EXPECT_EQ(c.Path, url.Path) << c.Url;
    }
}

// Names and Values pair up by index. The third name has no value and yields no part, so five parts
// come out: two fields and three files.
TEST(WebUpload, FormCarriesFieldsAndFilesUnderTheirListIndices) {
    TFormFields fields;
    fields.Names = {"product", "version", "unpaired"};
    // The second value holds a CRLF and a dash line; it passes through untouched because it does
    // not match the boundary.
    fields.Values = {"Lumaro", "1.0\r\n--not-the-boundary"};
    // The length 10 keeps the embedded NUL and the bytes after it; a plain literal would stop at
    // the first byte.
    std::string binary("\0\r\n--\xff\x89PNG", 10);
    // The second file of the list is missing: the third keeps index 2.
    const std::vector<TFormFile> files = {{0, "Report_20261212140509.txt", "report text"},
                                          {2, "Screenshot.png", binary},
                                          {3, "Empty.bin", ""}};
    // Each number becomes four uppercase, zero-padded hex digits after a run of dashes.
    const std::string boundary = FormBoundary(0x0001, 0xABCD, 0xFFFE);
    EXPECT_EQ("---------------------------0001ABCDFFFE", boundary);
    const std::string body = MultipartFormBody(boundary, fields, files);
    const std::vector<TPart> parts = SplitForm(body, boundary);
    ASSERT_EQ(5u, parts.size());
    // Field parts carry only a Content-Disposition line ending in a semicolon, with no
    // Content-Type.
    EXPECT_EQ("Content-Disposition: form-data; name=\"product\";", parts[0].Headers);
    EXPECT_EQ("Lumaro", parts[0].Content);
    EXPECT_EQ("1.0\r\n--not-the-boundary", parts[1].Content);
    // File parts are named vl_upload_file_ plus the index stored in each TFormFile, not their
    // position in the vector, and each of these three uses application/octet-stream.
    const char* expectedHeaders[] = {
        "Content-Disposition: form-data; name=\"vl_upload_file_0\"; "
        "filename=\"Report_20261212140509.txt\";\r\nContent-Type: application/octet-stream",
        "Content-Disposition: form-data; name=\"vl_upload_file_2\"; "
        "filename=\"Screenshot.png\";\r\nContent-Type: application/octet-stream",
        "Content-Disposition: form-data; name=\"vl_upload_file_3\"; "
        "filename=\"Empty.bin\";\r\nContent-Type: application/octet-stream"};
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(expectedHeaders[i], parts[2 + i].Headers);
        // The content, including NUL bytes and the empty file, comes back unchanged.
        EXPECT_EQ(files[i].Content, parts[2 + i].Content);
    }
    EXPECT_EQ("Content-Type: multipart/form-data; boundary=" + boundary,
              FormContentTypeHeader(boundary));
    // Basic authorization Base64-encodes user and password joined by a colon, even when the
    // password itself holds a colon.
    EXPECT_EQ("Authorization: Basic dXNlcjpwYTpzcw==", BasicAuthorizationHeader("user", "pa:ss"));
}

// A quote, CR or LF in a field name or file name becomes %22, %0D or %0A, so the name stays inside
// its quotes and cannot add a filename or a header line. The semicolon and spaces pass unchanged.
TEST(WebUpload, NamesCannotBreakOutOfTheirHeader) {
    TFormFields fields;
    fields.Names = {"a\"; filename=\"x\r\nX-Evil: 1"};
    fields.Values = {"v"};
    const std::string boundary = FormBoundary(1, 2, 3);
    const std::vector<TPart> parts =
        SplitForm(MultipartFormBody(boundary, fields, {{0, "q\"\r\n.txt", "c"}}), boundary);
    ASSERT_EQ(2u, parts.size());
    EXPECT_EQ("Content-Disposition: form-data; name=\"a%22; filename=%22x%0D%0AX-Evil: 1\";",
              parts[0].Headers);
    EXPECT_NE(std::string::npos, parts[1].Headers.find("filename=\"q%22%0D%0A.txt\";"));
}

// The numbers are served from 1 to 6; the first three form the held boundary, so the chooser must
// reject it and draw 4, 5, 6. One pass puts the held text in a file and the other in a field
// value, so both kinds of content are searched.
TEST(WebUpload, BoundaryIsDrawnAgainWhileAPartHoldsIt) {
    // The first draw gives a boundary that a part holds; a form with it would
    // end inside that part.
    const std::string held = FormBoundary(1, 2, 3);
    for (bool inFile : {true, false}) {
        std::vector<uint16_t> numbers = {1, 2, 3, 4, 5, 6};
        size_t next = 0;
        // at() throws if a seventh number is drawn, which fails the test.
        auto random = [&] { return numbers.at(next++); };
        TFormFields fields;
        fields.Names = {"f"};
        fields.Values = {inFile ? "x" : "--" + held};
        const std::vector<TFormFile> files = {
            {0, "a.bin", inFile ? "before\r\n--" + held + "\r\nafter" : "y"}};
        const std::string boundary = ChooseFormBoundary(random, fields, files);
        EXPECT_EQ(FormBoundary(4, 5, 6), boundary);
        // Exactly two draws of three numbers each were used.
        EXPECT_EQ(6u, next);
        const std::vector<TPart> parts =
            SplitForm(MultipartFormBody(boundary, fields, files), boundary);
        ASSERT_EQ(2u, parts.size());
        // The parts split back to the inputs, so the chosen boundary occurs in neither.
        EXPECT_EQ(fields.Values[0], parts[0].Content);
        EXPECT_EQ(files[0].Content, parts[1].Content);
    }
    // Numbers stay below 65535, as four hexadecimal digits.
    auto most = [] { return uint16_t(65535); };
    // 65535 comes out as 0, and with nothing to collide with, the first draw is the boundary:
    // three zero groups.
    EXPECT_EQ(FormBoundary(0, 0, 0), ChooseFormBoundary(most, {}, {}));
}

TEST(WebUpload, ServerTextsAndCodes) {
    struct {
        const char* Status;
        int32_t Code;
    } statuses[] = {{"200", 0},
                    {"201", 201},
                    {" 404 ", 404},
                    {"", 2147483647},
                    {"2OO", 2147483647},
                    {"-1", 2147483647},
                    {"4294967496", 2147483647}};
    // HttpResultCode maps 200 to 0 and returns other numeric statuses, with spaces trimmed, as
    // they are. An empty, non-digit, negative or beyond-32-bit status gives INT32_MAX.
    for (const auto& s : statuses)
        EXPECT_EQ(s.Code, HttpResultCode(s.Status)) << s.Status;

    struct {
        const char* Reply;
        int Code;
    } replies[] = {{"226 Transfer complete.", 226},
                   {"451-Refused:\r\n451 quota exceeded.\r\n", 451},
                   {"150 Opening\r\n\r\n", 150},
                   {"22", 0},
                   {"", 0},
                   {"\r\n", 0},
                   {"abc 226", 0}};
    // FtpReplyCode reads a three-digit code at the start of the reply, undisturbed by line breaks
    // or multi-line replies. Fewer than three digits, an empty reply or a leading non-digit give
    // 0.
    for (const auto& r : replies)
        EXPECT_EQ(r.Code, FtpReplyCode(r.Reply)) << r.Reply;

    const char buffer[] = "451 Refused.\r\n\0garbage";
    // ServerText cuts at the line break, so the CRLF and the bytes after the NUL are left out. The
    // third argument caps the length, and a null buffer gives an empty text whatever size is
    // passed.
    EXPECT_EQ("451 Refused.", ServerText(buffer, sizeof buffer));
    EXPECT_EQ("451", ServerText(buffer, sizeof buffer, 3));
    EXPECT_EQ("", ServerText(nullptr, 10));

    // A slash is added only when the folder is non-empty and does not already end in one.
    EXPECT_EQ("in/box/Report.txt", FtpRemoteName("in/box", "Report.txt"));
    EXPECT_EQ("in/Report.txt", FtpRemoteName("in/", "Report.txt"));
    EXPECT_EQ("Report.txt", FtpRemoteName("", "Report.txt"));
}

TEST(WebUpload, ProgressAndErrorTexts) {
    // ProgressPercent rounds sent over total to the nearest percent, with a half going up: 5 of
    // 1000 is 0.5 and gives 1. It caps at 100 when sent exceeds total, counts a zero total as
    // done, and handles sizes beyond 32 bits.
    EXPECT_EQ(0, ProgressPercent(0, 3000));
    EXPECT_EQ(34, ProgressPercent(1024, 3000)); // 34.13
    EXPECT_EQ(68, ProgressPercent(2048, 3000)); // 68.27
    EXPECT_EQ(1, ProgressPercent(5, 1000));     // 0.5 rounds up
    EXPECT_EQ(100, ProgressPercent(3000, 3000));
    EXPECT_EQ(100, ProgressPercent(4000, 3000));
    EXPECT_EQ(100, ProgressPercent(0, 0)); // empty files only
    EXPECT_EQ(50, ProgressPercent(uint64_t(1) << 40, uint64_t(1) << 41));

    // Each listed code must have a non-empty text ending in a full stop, and no two codes may
    // share a text. The map records which code first gave each text.
    const long codes[] = {12002, 12004, 12005, 12006, 12007, 12013, 12014, 12015, 12016,
                          12020, 12028, 12029, 12030, 12031, 12033, 12037, 12038, 12039,
                          12040, 12041, 12042, 12043, 12044, 12045, 12052, 12055, 12111,
                          12112, 12133, 12150, 12151, 12152, 12153, 12160, 12161, 12162,
                          12163, 12164, 12165, 12166, 12167, 12168, 12169, 12170, 12171};
    std::map<std::string, long> texts;
    for (long code : codes) {
        const std::string text = WinInetErrorText(code);
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_EQ('.', text.back()) << code;
        EXPECT_TRUE(texts.emplace(text, code).second) << code << " repeats " << text;
    }
    EXPECT_EQ("The request has timed out.", WinInetErrorText(12002));
    EXPECT_EQ("The server name could not be resolved.", WinInetErrorText(12007));
    EXPECT_EQ("The attempt to connect to the server failed.", WinInetErrorText(12029));
    EXPECT_EQ("Log on request failed.", WinInetErrorText(12015));
    EXPECT_EQ("The function failed due to a security check.", WinInetErrorText(12171));
    // Codes not in the list, including a neighbour of a listed one and numbers that only share
    // digits with them, give an empty text.
    for (long unknown : {0L, -1L, 12003L, 404L, 1200L, 120020L})
        EXPECT_EQ("", WinInetErrorText(unknown)) << unknown;

    // WebErrorMessage writes the protocol and the code, then the text in parentheses when there is
    // one. Code -1 instead gets a fixed message about the missing library, and the text passed in
    // is dropped.
    EXPECT_EQ("HTTP error code: 404 (Not Found)", WebErrorMessage("HTTP", 404, "Not Found"));
    EXPECT_EQ("FTP error code: 12014 (Password incorrect.)",
              WebErrorMessage("FTP", 12014, WinInetErrorText(12014)));
    EXPECT_EQ("HTTPS error code: 12003", WebErrorMessage("HTTPS", 12003, ""));
    EXPECT_EQ("HTTP error code: -1 - Cannot find the \"wininet.dll\" library.",
              WebErrorMessage("HTTP", -1, "ignored"));
}
