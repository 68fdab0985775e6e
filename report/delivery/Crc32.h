// The library's one CRC-32: the PNG chunks and the gzip trailer use it. Portable.
#pragma once

#include <cstddef>
#include <cstdint>

// The reflected CRC-32 (polynomial 0xEDB88320) of the bytes, continuing from crc.
// Start with 0xFFFFFFFF and complement the result.
uint32_t Crc32(uint32_t crc, const void* data, size_t count);
