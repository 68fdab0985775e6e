/*
 * Tests TSmtpReply, which collects a server reply from chunks in any split. It becomes Complete
 * when a line whose code is followed by a space or by the line end has ended; a '-' after the code
 * marks a line that more will follow. Text() keeps every byte added. The cases expect an unended
 * "250 OK" to stay Incomplete, a bare LF to end a line, and text that does not start with three
 * digits to end the reply at once with code -1. A code split across chunks ("5" then "50-") is
 * joined. Growth past kMaxSize gives TooLong.
 */
#include "report/delivery/SmtpReply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(SmtpReply, AReplyIsWholeWhenItsLastLineHasCome) {
    using TState = TSmtpReply::TState;
    struct TCase {
        std::vector<std::string> Chunks;
        TState State;
        int Code;
    } cases[] = {
        {{"220 mail.example.com ESMTP\r\n"}, TState::Complete, 220},
        // A greeting split between its lines and inside a line.
        {{"220-mail.example.com\r\n", "220-more\r\n22", "0 ready\r\n"}, TState::Complete, 220},
        {{"220-first line only\r\n"}, TState::Incomplete, 220},
        {{"250 OK"}, TState::Incomplete, 250},
        {{"354\r\n"}, TState::Complete, 354},
        {{"250 OK\n"}, TState::Complete, 250},
        // Nonsense ends the reply at once, with no code.
        {{"hello there\r\n"}, TState::Complete, -1},
        {{"25 short\r\n"}, TState::Complete, -1},
        {{"5", "50-no\r\n550 no\r\n"}, TState::Complete, 550},
    };
    for (const TCase& c : cases) {
        TSmtpReply reply;
        std::string all;
        for (const std::string& chunk : c.Chunks) {
            reply.Add(chunk.data(), chunk.size());
            all += chunk;
        }
        EXPECT_EQ(c.State, reply.State()) << all;
        EXPECT_EQ(c.Code, reply.Code()) << all;
        EXPECT_EQ(all, reply.Text());
    }
}

TEST(SmtpReply, AReplyThatNeverEndsIsRefusedAtItsBound) {
    TSmtpReply reply;
    const std::string line = "250-" + std::string(1000, 'x') + "\r\n";
    size_t added = 0;
    // Adds 1006-byte continuation lines until Add stops reporting Incomplete; added counts only
    // the accepted lines.
    while (reply.Add(line.data(), line.size()) == TSmtpReply::TState::Incomplete)
        added += line.size();
    EXPECT_EQ(TSmtpReply::TState::TooLong, reply.State());
    EXPECT_LE(reply.Text().size(), TSmtpReply::kMaxSize);
    EXPECT_GT(added + line.size(), TSmtpReply::kMaxSize);
    // A whole reply stays whole: later bytes change nothing.
    TSmtpReply done;
    // Once Complete, further Add calls still return Complete and leave the text as it was.
    done.Add("250 OK\r\n", 8);
    EXPECT_EQ(TSmtpReply::TState::Complete, done.Add("more", 4));
    EXPECT_EQ("250 OK\r\n", done.Text());
}
