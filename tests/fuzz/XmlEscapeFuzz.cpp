// Any bytes as an attribute value: the escaped text holds only printable ASCII
// without markup, and every "&" starts a character reference XML accepts.
#include "report/content/XmlBuilder.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string escaped = XmlEscape(text);
    for (size_t i = 0; i < escaped.size(); ++i) {
        const char c = escaped[i];
        if (c < 32 || c > 126 || c == '<' || c == '>' || c == '"' || c == '\'')
            std::abort();
        if (c != '&')
            continue;
        if (escaped.compare(i, 2, "&#") != 0)
            std::abort();
        size_t end = escaped.find(';', i);
        if (end == std::string::npos)
            std::abort();
        const unsigned long code =
            std::strtoul(escaped.substr(i + 2, end - i - 2).c_str(), nullptr, 10);
        const bool allowed = code == 9 || code == 10 || code == 13 ||
                             (code >= 32 && code <= 0xD7FF) || (code >= 0xE000 && code <= 0xFFFD);
        if (!allowed)
            std::abort();
        i = end;
    }
    return 0;
}
