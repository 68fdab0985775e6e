// The library's PNG writer: 8-bit indexed images, their rows deflated in one pass
// and handed to a sink chunk by chunk, so that the compressed data are never held
// twice. Portable.
#pragma once

#include "framework/SysUtils.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

// An image the writer cannot describe: no pixels, rows shorter than the width, or
// sizes past what the format or memory can take.
class EPngError : public Exception {
public:
    using Exception::Exception;
};

struct TPngColour {
    uint8_t Red = 0, Green = 0, Blue = 0;
};
using TPngPalette = std::array<TPngColour, 256>;

// Receives the file's bytes in order: the signature, then each chunk whole
// (length, type, data, CRC). May raise to stop the writing; the error passes on.
using TPngSink = std::function<void(const uint8_t* data, size_t length)>;

// The size of an IDAT chunk's data but the last one's.
constexpr size_t kPngIdatLength = 262143;

// Writes a width × height image of palette indexes. The rows lie bottom-up, as a
// device-independent bitmap holds them, `stride` bytes apart; only the first
// `width` bytes of each are written. Raises EPngError for nonsense sizes before
// anything reaches the sink, EZLibError when zlib fails, and what the sink raises.
void WritePng(uint32_t width, uint32_t height, size_t stride, const uint8_t* bottomUpRows,
              const TPngPalette& palette, const TPngSink& sink);
