/*
 * Tests the zlib wrapper. ZCompress must produce a stream that zlib's own uncompress can read, and
 * ZDecompress must return the original bytes from it. On damaged or cut input, ZDecompress must
 * throw EZLibError carrying zlib's error text. It must also ignore bytes after a complete stream
 * and refuse output larger than kDecompressLimit.
 */
#include "report/delivery/Compression.h"

#include <gtest/gtest.h>

#include <zlib.h>

TEST(Compression, RoundTripsAndIsAZlibStream) {
    for (size_t length : {0u, 1u, 300u, 100000u}) {
        std::string data;
        for (size_t i = 0; i < length; ++i)
            data += static_cast<char>("options block "[i % 14]);
        std::vector<uint8_t> packed = ZCompress(data.data(), data.size());
        if (length >= 300) {
            EXPECT_LT(packed.size(), length / 4) << "repetitive data packs well at level 9";
        }
        // zlib itself reads it back.
        std::vector<uint8_t> check(length + 1);
        // The check buffer is one byte larger than expected, so a result of Z_OK with checkLength
        // equal to length shows the stream holds exactly that many bytes. With length 0 the buffer
        // still has 1 byte of room.
        uLongf checkLength = static_cast<uLongf>(check.size());
        ASSERT_EQ(uncompress(check.data(), &checkLength, packed.data(),
                             static_cast<uLong>(packed.size())),
                  Z_OK);
        EXPECT_EQ(checkLength, length);
        std::vector<uint8_t> back = ZDecompress(packed.data(), packed.size());
        EXPECT_EQ(std::string(back.begin(), back.end()), data);
    }
}

TEST(Compression, CorruptOrCutStreamsFailWithZlibsMessage) {
    std::string data;
    for (int i = 0; i < 2000; ++i)
        data += "line " + std::to_string(i * 7919 % 1000) + "\r\n";
    const std::vector<uint8_t> packed = ZCompress(data.data(), data.size());
    ASSERT_GT(packed.size(), 100u);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    // flipped toggles one bit in a copy of the stream; cut below keeps only a prefix.
    auto flipped = [&](size_t at) {
        std::vector<uint8_t> b = packed;
        b[at] ^= 0x10;
        return b;
    };
    auto cut = [&](size_t length) {
        return std::vector<uint8_t>(packed.begin(), packed.begin() + static_cast<long>(length));
    };
    // Damage to the header, the body or the trailing Adler-32 checksum shows up as zlib's data
    // error. Input that ends early, including no input at all, shows up as buffer error.
    const Case cases[] = {
        {"a flipped byte inside the block", flipped(packed.size() / 2), "data error"},
        {"a wrong Adler-32 checksum", flipped(packed.size() - 1), "data error"},
        {"a wrong header", flipped(0), "data error"},
        {"a stream cut in its block", cut(packed.size() / 2), "buffer error"},
        {"a stream cut in its checksum", cut(packed.size() - 2), "buffer error"},
        {"no bytes at all", {}, "buffer error"},
        {"bytes that are no zlib stream", std::vector<uint8_t>(64, 0xAB), "data error"},
    };
    for (const Case& c : cases) {
        try {
            ZDecompress(c.bytes.data(), c.bytes.size());
            ADD_FAILURE() << c.what << " loads";
        } catch (const EZLibError& e) {
            EXPECT_EQ(e.Message(), c.message) << c.what;
        }
    }
    // Bytes after the end of a whole stream are not part of it.
    std::vector<uint8_t> trailing = packed;
    trailing.push_back(0x55);
    // The extra 0x55 byte after the complete stream is ignored, and the data still come back
    // whole.
    std::vector<uint8_t> back = ZDecompress(trailing.data(), trailing.size());
    EXPECT_EQ(std::string(back.begin(), back.end()), data);
}

TEST(Compression, OutputBeyondTheLimitIsRefused) {
    // 65 MiB of zeros pack into about 65 KB: a small input must not take unbounded memory.
    std::vector<uint8_t> zeros(kDecompressLimit + (1u << 20), 0);
    std::vector<uint8_t> bomb = ZCompress(zeros.data(), zeros.size());
    // Releasing the zeros before decompressing keeps the test from holding the source and any
    // decompressed output at the same time.
    zeros = {};
    EXPECT_LT(bomb.size(), 200000u);
    try {
        ZDecompress(bomb.data(), bomb.size());
        FAIL();
    } catch (const EZLibError& e) {
        EXPECT_EQ(e.Message(), "decompressed data larger than the limit");
    }
}
