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
