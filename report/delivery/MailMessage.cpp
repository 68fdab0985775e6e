/*
 * Builds the text of an SMTP message. SplitRecipients breaks up the recipient list. MimeBody makes
 * a multipart/mixed body of one text part followed by base64 attachment parts. MailMessageText
 * puts the headers in front, dot-stuffs the body and ends it with the '.' that closes the DATA
 * text. Line ends are turned into CR LF before the line-based encodings run, and the same fixed
 * boundary is used in the Content-Type header and between the parts.
 */
#include "report/delivery/MailMessage.h"

#include "framework/SysUtils.h"
#include "report/delivery/Base64.h"

#include <algorithm>
#include <cctype>

namespace {

const char kBoundary[] = "=_xcjvnxkbhvfkxzhfdbvzldjhfv";
const char kMessageIdDomain[] = "vantorlog.mail";
const size_t kBase64LineLength = 80;
const size_t kMaxLineLength = 998;
const size_t kQuotedLineLength = 76;

// Every CR LF, bare CR and bare LF as CR LF: a lone line end would let a
// lenient server see the end of the data inside the text.
std::string WithCrLf(const std::string& text) {
    std::string result;
    result.reserve(text.size() + text.size() / 32);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            // CR followed by LF is one line end, so "a\r\nb" stays as it is, while "a\rb" and
            // "a\nb" both become "a\r\nb".
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            result += "\r\n";
        } else if (c == '\n') {
            result += "\r\n";
        } else {
            result += c;
        }
    }
    return result;
}

// A line's length excludes its CR LF. The 998 limit is the SMTP line limit, and it is checked also
// for a last line without a line end.
bool HasLongLine(const std::string& crlfText) {
    size_t start = 0;
    for (;;) {
        const size_t end = crlfText.find("\r\n", start);
        const size_t length = (end == std::string::npos ? crlfText.size() : end) - start;
        if (length > kMaxLineLength)
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 2;
    }
}

// Quoted-printable of a text whose line ends are CR LF: those stay hard line
// ends, longer lines get soft breaks.
std::string QuotedPrintable(const std::string& crlfText) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string result;
    size_t column = 0;
    for (size_t i = 0; i < crlfText.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(crlfText[i]);
        if (c == '\r' && i + 1 < crlfText.size() && crlfText[i + 1] == '\n') {
            result += "\r\n";
            column = 0;
            ++i;
            continue;
        }
        // A space or tab right before a line end is encoded, because servers may strip trailing
        // white space.
        const bool lineEndsHere = i + 1 == crlfText.size() || crlfText[i + 1] == '\r';
        const bool plain =
            (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lineEndsHere);
        const size_t width = plain ? 1 : 3;
        // Keeps each output line at most 76 characters, counting the '=' of a soft break. At
        // column 73, a 3-character escape would reach 76 > 75, so "=\r\n" comes first.
        if (column + width > kQuotedLineLength - 1) {
            result += "=\r\n";
            column = 0;
        }
        if (plain) {
            result += static_cast<char>(c);
        } else {
            result += '=';
            result += kHex[c >> 4];
            result += kHex[c & 15];
        }
        column += width;
    }
    return result;
}

// Splits the encoding into 80-character lines. For example, 200 encoded characters give 80, CR LF,
// 80, CR LF, 40, with no line end after a short last line; MimeBody adds one.
std::string Base64Lines(const std::string& content) {
    const std::string encoded = EncodeBlock(content.data(), content.size());
    std::string result;
    result.reserve(encoded.size() + 2 * (encoded.size() / kBase64LineLength + 1));
    for (size_t at = 0; at < encoded.size(); at += kBase64LineLength) {
        const size_t length = std::min(kBase64LineLength, encoded.size() - at);
        result.append(encoded, at, length);
        if (length == kBase64LineLength)
            result += "\r\n";
    }
    return result;
}

// A header's value on one line: a line end inside it would start headers of
// its own.
std::string HeaderValue(const std::string& text) {
    std::string result = text;
    for (char& c : result)
        if (c == '\r' || c == '\n')
            c = ' ';
    return result;
}

} // namespace

// Both ',' and ';' separate recipients; pieces are trimmed and empty ones dropped, so "a@x; ,b@y;"
// gives two. The loop also runs once with start equal to the size, so a last piece without a
// separator is taken.
std::vector<std::string> SplitRecipients(const std::string& text) {
    std::vector<std::string> recipients;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of(",;", start);
        if (end == std::string::npos)
            end = text.size();
        std::string piece = Trim(text.substr(start, end - start));
        if (!piece.empty())
            recipients.push_back(std::move(piece));
        start = end + 1;
    }
    return recipients;
}

std::string AttachmentContentType(const std::string& path) {
    const char kPng[] = ".PNG";
    // A case-insensitive check of the last four characters for ".png"; any other file is sent as
    // generic binary.
    bool png = path.size() >= 4;
    for (size_t i = 0; png && i < 4; ++i)
        png = std::toupper(static_cast<unsigned char>(path[path.size() - 4 + i])) == kPng[i];
    return png ? "image/png" : "application/octet-stream";
}

std::string MimeBody(const std::string& bodyText, const std::vector<TMimeAttachment>& attachments) {
    const std::string text = WithCrLf(bodyText);
    // The test runs on the converted text, so a lone LF already counts as a line end.
    const bool quoted = HasLongLine(text);
    std::string body = "This is a multi-part message in MIME format\r\n\r\n--";
    body += kBoundary;
    body += "\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: ";
    body += quoted ? "quoted-printable" : "7bit";
    body += "\r\n\r\n";
    body += quoted ? QuotedPrintable(text) : text;
    body += "\r\n";
    for (const TMimeAttachment& file : attachments) {
        const std::string name = HeaderValue(file.DisplayName);
        body += "\r\n--";
        body += kBoundary;
        body += "\r\nContent-Type: " + file.ContentType + ";\r\n";
        // The continuation line starts with white space, which folds the name parameter onto the
        // Content-Type header above it.
        body += "        name=\"" + name + "\"\r\n";
        body += "Content-Transfer-Encoding: base64\r\n";
        body += "Content-Disposition: attachment;\r\n";
        body += "        filename=\"" + name + "\"\r\n";
        body += "\r\n" + Base64Lines(file.Content) + "\r\n";
    }
    // The boundary with a trailing "--" closes the multipart body.
    body += "--";
    body += kBoundary;
    body += "--\r\n";
    return body;
}

std::string MailMessageText(const TMailHeaders& headers, const std::string& mimeBody) {
    std::string message;
    message.reserve(mimeBody.size() + mimeBody.size() / 64 + 512);
    message += "Date: " + HeaderValue(headers.Date) + "\r\n";
    message += "From: <" + HeaderValue(headers.Sender) + ">\r\n";
    message += "Subject: " + HeaderValue(headers.Subject) + "\r\n";
    message += "To: <" + HeaderValue(headers.Recipient) + ">\r\n";
    message += "Content-Type: multipart/mixed; boundary=\"";
    message += kBoundary;
    message += "\";\r\nMIME-Version: 1.0\r\n";
    message +=
        "Message-ID: <" + std::to_string(headers.TickCount) + "@" + kMessageIdDomain + ">\r\n\r\n";
    // Dot-stuffing: only the terminating line may be a lone ".".
    const std::string content = WithCrLf(mimeBody);
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find("\r\n", start);
        end = end == std::string::npos ? content.size() : end + 2;
        // A line starting with '.' gets another one: ".sig" is sent as "..sig", and the receiving
        // server removes the extra dot.
        if (content[start] == '.')
            message += '.';
        message.append(content, start, end - start);
        start = end;
    }
    // Makes the final '.' start a line of its own.
    if (!content.empty() && content.compare(content.size() - std::min<size_t>(2, content.size()),
                                            std::string::npos, "\r\n") != 0)
        message += "\r\n";
    message += ".";
    return message;
}

// The log text for the DATA content, its size only: 1024 gives "<message, 1024 bytes>".
std::string MessagePlaceholder(size_t bytes) {
    return "<message, " + std::to_string(bytes) + " bytes>";
}
