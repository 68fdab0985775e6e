// The small wrapper over zlib that the tar-gzip packer and the debug-data reader
// use. Portable.
#pragma once

#include "framework/SysUtils.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class EZLibError : public Exception {
public:
    using Exception::Exception;
};

// Raises EZLibError with zlib's message for one of its error codes (Z_DATA_ERROR...).
[[noreturn]] void RaiseZLibError(int code);

// Decompressed output never grows past this: hostile data cannot exhaust memory.
constexpr size_t kDecompressLimit = 64u << 20;

// One zlib stream at level 9.
std::vector<uint8_t> ZCompress(const void* source, size_t length);
// Inflates one whole zlib stream. Raises EZLibError with zlib's message when the
// data are corrupt or the checksum is wrong ("data error"), when the stream is cut
// short ("buffer error"), when the output would pass kDecompressLimit, or when
// zlib's set-up or end fails.
std::vector<uint8_t> ZDecompress(const void* source, size_t length);
