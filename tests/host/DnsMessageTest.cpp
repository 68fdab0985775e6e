#include "report/delivery/DnsMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using TBytes = std::vector<uint8_t>;

void PutU16(TBytes& out, unsigned value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void PutName(TBytes& out, const std::string& dotted) {
    size_t start = 0;
    while (start < dotted.size()) {
        size_t end = dotted.find('.', start);
        if (end == std::string::npos)
            end = dotted.size();
        out.push_back(static_cast<uint8_t>(end - start));
        out.insert(out.end(), dotted.begin() + start, dotted.begin() + end);
        start = end + 1;
    }
    out.push_back(0);
}

struct TRecord {
    unsigned Type;
    TBytes Data;
};

// A reply to the library's question for example.com: flags, then the
// question, then the answers, each named by a pointer to the question.
TBytes Reply(unsigned flags, const std::vector<TRecord>& answers,
             const std::vector<TRecord>& authority = {}) {
    TBytes out = {0x41, 0x41};
    PutU16(out, flags);
    PutU16(out, 1);
    PutU16(out, static_cast<unsigned>(answers.size()));
    PutU16(out, static_cast<unsigned>(authority.size()));
    PutU16(out, 0);
    PutName(out, "example.com");
    PutU16(out, 15);
    PutU16(out, 1);
    for (const auto* list : {&answers, &authority}) {
        for (const TRecord& record : *list) {
            PutU16(out, 0xC00C);
            PutU16(out, record.Type);
            PutU16(out, 1);
            PutU16(out, 0);
            PutU16(out, 300);
            PutU16(out, static_cast<unsigned>(record.Data.size()));
            out.insert(out.end(), record.Data.begin(), record.Data.end());
        }
    }
    return out;
}

TBytes MxData(unsigned preference, const TBytes& name) {
    TBytes data;
    PutU16(data, preference);
    data.insert(data.end(), name.begin(), name.end());
    return data;
}

TBytes Name(const std::string& dotted) {
    TBytes out;
    PutName(out, dotted);
    return out;
}

std::string Parse(const TBytes& reply) {
    return ParseMXReply(reply.data(), reply.size());
}

} // namespace

TEST(DnsMessage, QueryAsksForTheMailExchangersOfTheDomain) {
    const TBytes expected = {0x41, 0x41, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                             0x00, 0x00, 7,    'e',  'x',  'a',  'm',  'p',  'l',  'e',
                             3,    'c',  'o',  'm',  0x00, 0x00, 0x0F, 0x00, 0x01};
    EXPECT_EQ(expected, BuildMXQuery("example.com"));
    // Empty parts and an over-long part never make a pointer-like length byte.
    const TBytes odd = BuildMXQuery(std::string(70, 'a') + "..b.");
    EXPECT_EQ(63, odd[12]);
    EXPECT_EQ(1, odd[12 + 64]);
}

TEST(DnsMessage, TheFirstMailExchangerAnswerGivesTheHost) {
    // The exchange's name ends in a pointer back into the question.
    TBytes tail = {2, 'm', 'x', 0xC0, 0x0C};
    EXPECT_EQ("mx.example.com", Parse(Reply(0x8180, {{15, MxData(10, tail)}})));
    // A CNAME first: only the MX record counts.
    EXPECT_EQ("mail.example.org",
              Parse(Reply(0x8180, {{5, Name("alias.example.com")},
                                   {15, MxData(5, Name("mail.example.org"))},
                                   {15, MxData(1, Name("second.example.org"))}})));
}

TEST(DnsMessage, RepliesThatHoldNoMailHostGiveNone) {
    const TBytes mx = MxData(10, Name("mx.example.com"));
    struct TCase {
        const char* What;
        TBytes Reply;
    } cases[] = {
        {"NXDOMAIN with the host in its authority record", Reply(0x8183, {}, {{15, mx}})},
        {"an error code with an answer", Reply(0x8182, {{15, mx}})},
        {"a query, not a reply", Reply(0x0100, {{15, mx}})},
        {"no answer, the host in the authority section", Reply(0x8180, {}, {{15, mx}})},
        {"only a CNAME answer", Reply(0x8180, {{5, Name("other.example.com")}})},
        {"the exchange's name runs past its record",
         Reply(0x8180, {{15, TBytes{0, 10, 4, 'm', 'a', 'i', 'l'}}})},
        {"a pointer loop in the exchange's name", Reply(0x8180, {{15, TBytes{0, 10, 0xC0, 0}}})},
        {"an exchange whose label holds a line end",
         Reply(0x8180, {{15, MxData(10, TBytes{4, 'm', '\r', '\n', 'x', 0})}})},
        {"an exchange whose label holds a dot",
         Reply(0x8180, {{15, MxData(10, TBytes{2, 'm', '.', 0})}})},
        {"an empty packet", TBytes{}},
        {"a header alone", TBytes(12, 0)},
    };
    for (TCase& c : cases) {
        if (std::string(c.What) == "a pointer loop in the exchange's name") {
            // Point the record's name at itself.
            const size_t at = c.Reply.size() - 2;
            c.Reply[at] = static_cast<uint8_t>(0xC0 | at >> 8);
            c.Reply[at + 1] = static_cast<uint8_t>(at);
        }
        EXPECT_EQ("", Parse(c.Reply)) << c.What;
    }
}

TEST(DnsMessage, EveryCutOfAGoodReplyGivesNoHostAndReadsNothingOutside) {
    const TBytes whole = Reply(0x8180, {{15, MxData(10, Name("mx.example.com"))}});
    ASSERT_EQ("mx.example.com", Parse(whole));
    for (size_t size = 0; size < whole.size(); ++size) {
        // Heap copies of the exact length, so the sanitizer sees any read past them.
        const std::vector<uint8_t> cut(whole.begin(), whole.begin() + size);
        EXPECT_EQ("", Parse(cut)) << size;
    }
}

TEST(DnsMessage, NamesAreBoundedInJumpsAndLength) {
    // Two pointers pointing at each other.
    TBytes loop = {0xC0, 2, 0xC0, 0};
    size_t offset = 0;
    std::string name;
    EXPECT_FALSE(ReadDomainName(loop.data(), loop.size(), offset, name));
    // A chain of forward pointers longer than any honest name needs.
    TBytes chain;
    for (unsigned i = 0; i < 200; ++i)
        PutU16(chain, 0xC000 | (2 * i + 2));
    chain.push_back(0);
    offset = 0;
    EXPECT_FALSE(ReadDomainName(chain.data(), chain.size(), offset, name));
    // Five labels of 63: 320 bytes of name.
    TBytes longName;
    for (int i = 0; i < 5; ++i) {
        longName.push_back(63);
        longName.insert(longName.end(), 63, 'a');
    }
    longName.push_back(0);
    offset = 0;
    EXPECT_FALSE(ReadDomainName(longName.data(), longName.size(), offset, name));
    // A name followed by a pointer: the offset ends after the pointer.
    TBytes joined = Name("example.com");
    joined.insert(joined.end(), {3, 'w', 'w', 'w', 0xC0, 0});
    offset = 13;
    ASSERT_TRUE(ReadDomainName(joined.data(), joined.size(), offset, name));
    EXPECT_EQ("www.example.com", name);
    EXPECT_EQ(joined.size(), offset);
}
