#include "report/delivery/SmtpReply.h"

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Every line but "ddd-..." ends a reply: a line without a code ends it too,
// so that a server speaking nonsense is refused at once, not at the time-out.
bool IsLastLine(const std::string& text, size_t start, size_t end) {
    return !(end - start >= 4 && IsDigit(text[start]) && IsDigit(text[start + 1]) &&
             IsDigit(text[start + 2]) && text[start + 3] == '-');
}

} // namespace

TSmtpReply::TState TSmtpReply::Add(const char* data, size_t size) {
    if (state_ != TState::Incomplete)
        return state_;
    if (size > kMaxSize - text_.size()) {
        state_ = TState::TooLong;
        return state_;
    }
    text_.append(data, size);
    for (size_t end = text_.find('\n', lineStart_); end != std::string::npos;
         end = text_.find('\n', lineStart_)) {
        const bool last = IsLastLine(text_, lineStart_, end);
        lineStart_ = end + 1;
        if (last) {
            state_ = TState::Complete;
            break;
        }
    }
    return state_;
}

int TSmtpReply::Code() const {
    if (text_.size() < 3 || !IsDigit(text_[0]) || !IsDigit(text_[1]) || !IsDigit(text_[2]))
        return -1;
    return (text_[0] - '0') * 100 + (text_[1] - '0') * 10 + (text_[2] - '0');
}
