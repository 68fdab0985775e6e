/*
 * Base64 with "=" padding: EncodedLength sizes the output, EncodeBytes fills it, and EncodeBlock
 * and EncodeText join the two into a string.
 */
#include "report/delivery/Base64.h"

#include <cstdint>

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

size_t EncodedLength(size_t size) {
    // Every started group of three bytes takes four characters, so 5 bytes give 4 + 4 = 8.
    return 4 * (size / 3) + (size % 3 ? 4 : 0);
}

void EncodeBytes(const void* source, char* out, size_t size) {
    const auto* in = static_cast<const uint8_t*>(source);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
        *out++ = kAlphabet[b0 >> 2];
        *out++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        *out++ = kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
        *out++ = kAlphabet[b2 & 63];
    }
    // One byte left gives two characters and "==": "M" (77) yields 19 and 16, "TQ==". Two bytes
    // left give three characters and "=".
    if (size - i == 1) {
        const unsigned b0 = in[i];
        *out++ = kAlphabet[b0 >> 2];
        *out++ = kAlphabet[(b0 & 3) << 4];
        *out++ = '=';
        *out++ = '=';
    } else if (size - i == 2) {
        const unsigned b0 = in[i], b1 = in[i + 1];
        *out++ = kAlphabet[b0 >> 2];
        *out++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        *out++ = kAlphabet[(b1 & 15) << 2];
        *out++ = '=';
    }
}

std::string EncodeBlock(const void* block, size_t size) {
    std::string result(EncodedLength(size), '\0');
    // EncodeBytes writes exactly EncodedLength bytes and no terminator, so the string's size is
    // the encoding's size.
    EncodeBytes(block, result.data(), size);
    return result;
}

std::string EncodeText(const std::string& text) {
    return EncodeBlock(text.data(), text.size());
}
