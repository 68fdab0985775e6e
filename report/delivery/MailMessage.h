// The e-mail message as the SMTP ways send it, and the pieces every mail way
// shares. Portable: only bytes and text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A file to attach: where it is, and the name the recipient sees.
struct TMailAttachment {
    std::string Path;
    std::string DisplayName;
};

// The recipients of an address text: split at every "," and ";", each piece
// trimmed, empty pieces dropped.
std::vector<std::string> SplitRecipients(const std::string& text);

// "image/png" for a path ending in ".png" in any case, else
// "application/octet-stream".
std::string AttachmentContentType(const std::string& path);

// An attachment as the message carries it.
struct TMimeAttachment {
    std::string DisplayName;
    std::string ContentType;
    std::string Content; // the file's bytes
};

// The multipart body: the text part, then every attachment in Base64 lines of
// 80 characters. Every line end of the text becomes CR LF; a text with a line
// longer than 998 bytes travels quoted-printable, since servers refuse such
// lines.
std::string MimeBody(const std::string& bodyText, const std::vector<TMimeAttachment>& attachments);

struct TMailHeaders {
    std::string Date; // "Tue, 8 Dec 2026 14:05:09 +0100"
    std::string Sender;
    std::string Subject;
    std::string Recipient;
    uint32_t TickCount = 0; // makes the Message-ID
};

// The text sent after DATA: the headers, the body, every line that begins with
// "." given one more, and the terminating line "." (its CR LF is the
// command's own).
std::string MailMessageText(const TMailHeaders& headers, const std::string& mimeBody);

// What the conversation log shows in place of a text it must not keep.
std::string MessagePlaceholder(size_t bytes);
