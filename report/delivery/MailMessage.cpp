#include "report/delivery/MailMessage.h"

#include "framework/SysUtils.h"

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
