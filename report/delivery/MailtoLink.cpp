/*
 * Builds the mailto link and the command line that starts the mail program. The body is joined
 * first, then the subject and body are percent-encoded while the recipients go in as they are, and
 * the finished link replaces each "%1" of the command.
 */
#include "report/delivery/MailtoLink.h"

std::string MailtoEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool kept = byte >= 128 || byte == '-' || (byte >= '0' && byte <= '9') ||
                          (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
        if (kept) {
            encoded += c;
        } else {
            encoded += '%';
            // The high and low four bits each pick a hex digit: a line feed, byte 10, becomes
            // "%0A".
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 15];
        }
    }
    return encoded;
}

std::string MailtoBody(const std::string& message, const std::string& reportText) {
    return message + "\r\n\r\n\r\n" + reportText;
}

std::string MailtoLink(const std::string& recipients, const std::string& subject,
                       const std::string& body) {
    return "mailto:" + recipients + "?Subject=" + MailtoEncode(subject) +
           "&Body=" + MailtoEncode(body);
}

std::string MailtoCommandLine(const std::string& command, const std::string& link) {
    std::string line;
    size_t start = 0;
    // The search runs over the command, never over the growing line, so a "%1" inside an inserted
    // link is not found again.
    for (size_t at = command.find("%1"); at != std::string::npos; at = command.find("%1", start)) {
        line.append(command, start, at - start);
        line += link;
        start = at + 2;
    }
    line.append(command, start, std::string::npos);
    return line;
}
