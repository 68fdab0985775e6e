// One SMTP reply gathered from the chunks as they arrive. Portable. A reply is
// whole once its last line has come: the lines before it carry a hyphen after
// their code ("250-SIZE"), the last one does not ("250 OK").
#pragma once

#include <cstddef>
#include <string>

class TSmtpReply {
public:
    // Beyond this a reply is refused: a server that never ends its reply
    // cannot make the library's memory grow.
    static constexpr size_t kMaxSize = 64 * 1024;

    enum class TState { Incomplete, Complete, TooLong };

    // Appends received bytes. Bytes after the last line stay in Text().
    TState Add(const char* data, size_t size);
    TState State() const { return state_; }
    const std::string& Text() const { return text_; }
    // The first three digits of the reply, or -1 when it does not begin with
    // three digits.
    int Code() const;

private:
    std::string text_;
    size_t lineStart_ = 0; // where the line not yet ended begins
    TState state_ = TState::Incomplete;
};
