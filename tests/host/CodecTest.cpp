/*
 * Tests the Base64 encoder, the MD5 digest, the block cipher with its chained encrypt and decrypt,
 * and the cipher key built from a password. Base64 and MD5 are checked against standard test
 * vectors. The cipher is checked by random round trips and by known answers computed outside this
 * code. A key is built once per password and then passed to every block and stream call.
 * Decryption must undo the chaining of encryption for any length, including when source and
 * destination are the same buffer.
 */
#include "report/delivery/Base64.h"
#include "report/delivery/Cipher.h"
#include "tools/NameCipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

// Writes the bytes as lowercase hex, high nibble first, so that digests compare equal to their
// usual text form.
std::string Hex(const uint8_t* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < count; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

std::string Hex(const TMd5Digest& d) {
    return Hex(d.data(), d.size());
}

} // namespace

TEST(Base64, LengthsAndTheStandardVectors) {
    struct Case {
        size_t length;
        size_t encoded;
    };
    // The output has four letters for each started group of three bytes. So 4 bytes need two
    // groups (8 letters), and 7 bytes need three groups (12 letters).
    for (Case c :
         {Case{0, 0}, Case{1, 4}, Case{2, 4}, Case{3, 4}, Case{4, 8}, Case{6, 8}, Case{7, 12}})
        EXPECT_EQ(EncodedLength(c.length), c.encoded) << c.length;
    struct Vector {
        const char* in;
        const char* out;
    };
    const Vector vectors[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"abcd", "YWJjZA=="},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const Vector& v : vectors)
        EXPECT_EQ(EncodeText(v.in), v.out) << v.in;
    // The first three bytes select the two highest alphabet values. The single trailing zero byte
    // is padded with two '=' signs.
    const uint8_t high[] = {0xFB, 0xFF, 0xBF, 0x00};
    EXPECT_EQ(EncodeBlock(high, sizeof high), "+/+/AA==") << "the last two letters of the alphabet";
}

TEST(Base64, WritesExactlyTheEncodedLength) {
    char buffer[16];
    // The buffer is pre-filled with '#', so any write past the 8 encoded letters, including a
    // terminator, would show.
    std::memset(buffer, '#', sizeof buffer);
    EncodeBytes("abcd", buffer, 4);
    EXPECT_EQ(std::string(buffer, 8), "YWJjZA==");
    EXPECT_EQ(buffer[8], '#') << "no terminator";
}

TEST(Md5, Rfc1321TestSuite) {
    struct Case {
        const char* in;
        const char* digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Hex(Md5Digest(c.in, std::strlen(c.in))), c.digest) << c.in;
    // Padding edges: 55, 56 and 64 bytes take one or two final blocks.
    EXPECT_EQ(Hex(Md5Digest(std::string(56, 'a').data(), 56)), "3b0c8ac703f828b04c6c197006d17218");
    // MD5 appends a 0x80 byte and an 8-byte length. Fifty-six bytes plus those 9 exceed one
    // 64-byte block, and 64 bytes fill a block before any padding, so both inputs need a second
    // final block.
    EXPECT_EQ(Hex(Md5Digest(std::string(64, 'a').data(), 64)), "014842d480b571495a4a0363793f7367");
}

TEST(Cipher, DecipheringAnEnciphermentGivesTheBlockBack) {
    // A fixed seed gives the same random blocks on every run, so a failure reports a reproducible
    // key k and block n.
    std::mt19937 random(12345);
    for (int k = 0; k < 50; ++k) {
        const TCipherKey key("password " + std::to_string(k));
        for (int n = 0; n < 20; ++n) {
            uint8_t block[8], enciphered[8], back[8];
            for (uint8_t& b : block)
                b = static_cast<uint8_t>(random());
            CipherEncipherBlock(key, block, enciphered);
            // Each enciphered block must also differ from its input.
            EXPECT_NE(std::memcmp(block, enciphered, 8), 0);
            CipherDecipherBlock(key, enciphered, back);
            ASSERT_EQ(std::memcmp(block, back, 8), 0) << k << " " << n;
        }
    }
}

// Known answers from a model written apart from this code (MD5 from a standard
// library, the rounds from the description): a wrong word order of the key or a
// wrong round function on both sides would pass the round trips above, not these.
TEST(Cipher, KnownAnswers) {
    const TCipherKey empty("");
    // The key words are the password's MD5 digest read as four big-endian 32-bit words. For the
    // empty password this is the empty-string digest from the MD5 vectors above.
    EXPECT_EQ(empty.Words[0], 0xd41d8cd9u) << "the digest's first bytes, most significant first";
    EXPECT_EQ(empty.Words[3], 0xecf8427eu);
    uint8_t zero[8] = {}, out[8];
    CipherEncipherBlock(empty, zero, out);
    // Enciphering an all-zero block with this key must give this block, and deciphering must give
    // the zeros back.
    EXPECT_EQ(Hex(out, 8), "14c81d62b75bf9c6");
    uint8_t back[8];
    CipherDecipherBlock(empty, out, back);
    EXPECT_EQ(std::memcmp(back, zero, 8), 0);

    // A whole block and a 5-byte tail, chained from the initial block.
    struct {
        const char* password;
        const char* cipherHex;
        const char* plain;
    } cases[] = {{"Lumaro secret", "b8f83d705ec23be462f93011a8", "ABCDEFGHIJKLM"},
                 {"probe-password", "35fd796aa9", "Unit1"}};
    // Each hex string is turned into bytes two digits at a time, then decrypted in place. Thirteen
    // bytes are one whole block plus a 5-byte tail; five bytes are a tail alone.
    for (const auto& c : cases) {
        std::string hex = c.cipherHex, bytes;
        for (size_t i = 0; i < hex.size(); i += 2)
            bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        CipherDecrypt(TCipherKey(c.password), bytes.data(), bytes.data(), bytes.size());
        EXPECT_EQ(bytes, c.plain) << c.password;
    }
}

TEST(Cipher, DecryptUndoesTheToolsChainingForEveryLength) {
    const TCipherKey key("Lumaro secret");
    // These lengths fall on both sides of the 8-byte block size and its multiples, so they cover a
    // full block, a partial tail, no tail and an empty input.
    for (size_t length : {0u, 1u, 3u, 7u, 8u, 9u, 13u, 16u, 31u, 32u, 100u}) {
        std::string plain;
        for (size_t i = 0; i < length; ++i)
            plain += static_cast<char>('A' + i % 26);
        std::string enciphered(length, '\0'), back(length, '\0');
        CipherEncrypt(key, plain.data(), enciphered.data(), length);
        if (length >= 3) {
            EXPECT_NE(enciphered, plain) << length;
        }
        CipherDecrypt(key, enciphered.data(), back.data(), length);
        EXPECT_EQ(back, plain) << length;
        std::string inPlace = enciphered;
        // Decryption must give the same result when source and destination are the same buffer, so
        // it may not overwrite ciphertext that the chain still needs.
        CipherDecrypt(key, inPlace.data(), inPlace.data(), length);
        EXPECT_EQ(inPlace, plain) << "source equal to destination, " << length;
    }
}

TEST(Cipher, ShortLengthsUseOnlyTheKeyStreamOfTheInitialBlock) {
    const TCipherKey key("k");
    uint8_t chain[8];
    // The first keystream block is eight kChainingByte bytes enciphered once with the key. For a
    // 3-byte input, decryption must be a plain XOR with the first three bytes of that block.
    std::memset(chain, kChainingByte, 8);
    CipherEncipherBlock(key, chain, chain);
    const uint8_t source[3] = {1, 2, 3};
    uint8_t out[3];
    CipherDecrypt(key, source, out, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(out[i], source[i] ^ chain[i]);
    uint8_t untouched[4] = {9, 9, 9, 9};
    // Length 0 must write nothing; the destination is pre-filled with 9 to show this.
    CipherDecrypt(key, source, untouched, 0);
    EXPECT_EQ(untouched[0], 9) << "length 0 changes nothing";
    // Chained blocks: the same plaintext block twice enciphers differently.
    std::string twice(16, 'Z'), enciphered(16, '\0');
    // Two equal 8-byte plaintext blocks must encipher differently, because each block is chained
    // to the one before it.
    CipherEncrypt(key, twice.data(), enciphered.data(), 16);
    EXPECT_NE(enciphered.substr(0, 8), enciphered.substr(8, 8));
}
