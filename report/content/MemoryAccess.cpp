/*
 * Answers whether memory may be read by asking VirtualQuery one region at a time, and builds the
 * stack copy and the loaded-image openers on that test. IsReadable walks the range through
 * ReadableRegion. OpenLoadedImage first opens the header page, reads SizeOfImage from it, then
 * checks and opens the whole image.
 */
#include "report/content/MemoryAccess.h"

#include <algorithm>
#include <cstring>

#include "report/content/PeImage.h"

#include <windows.h>

namespace {

bool ReadableProtection(DWORD protect) {
    switch (protect) {
    case PAGE_READONLY:
    case PAGE_READWRITE:
    case PAGE_WRITECOPY:
    case PAGE_EXECUTE:
    case PAGE_EXECUTE_READ:
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY:
        return true;
    default:
        return false; // no access, or any modifier bit above these values
    }
}

} // namespace

bool IsReadable(const void* address, size_t length) {
    if (!address)
        return false;
    uintptr_t start = reinterpret_cast<uintptr_t>(address);
    // A zero length still checks the first byte.
    if (length == 0)
        length = 1;
    if (start + length < start)
        return false; // wraps around the address space
    const uintptr_t end = start + length;
    // Region by region: one question for each run of pages alike.
    for (uintptr_t at = start; at < end;) {
        uintptr_t regionStart, regionEnd;
        if (!ReadableRegion(reinterpret_cast<const void*>(at), regionStart, regionEnd) ||
            regionEnd <= at)
            return false;
        // The next question starts where this region ends; the regionEnd <= at test stops a walk
        // that would not move on.
        at = regionEnd;
    }
    return true;
}

bool ReadableRegion(const void* address, uintptr_t& begin, uintptr_t& end) {
    MEMORY_BASIC_INFORMATION info;
    if (!address || VirtualQuery(address, &info, sizeof info) == 0 || info.State != MEM_COMMIT ||
        !ReadableProtection(info.Protect))
        return false;
    begin = reinterpret_cast<uintptr_t>(info.BaseAddress);
    end = begin + info.RegionSize;
    return end > begin;
}

namespace {
constexpr size_t kHeaderPage = 4096;
}

bool OpenLoadedHeaders(const void* base, TPeImage& image) {
    std::string error;
    return IsReadable(base, kHeaderPage) &&
           image.Open(static_cast<const uint8_t*>(base), kHeaderPage, TPeLayout::Memory, error);
}

bool OpenLoadedImage(const void* base, TPeImage& image) {
    // The headers first: they say how large the image is.
    if (!OpenLoadedHeaders(base, image))
        return false;
    const size_t size = image.Headers().SizeOfImage;
    std::string error;
    // An image said to be smaller than the header page already opened is refused.
    return size >= kHeaderPage && IsReadable(base, size) &&
           image.Open(static_cast<const uint8_t*>(base), size, TPeLayout::Memory, error);
}

size_t CopyStackBytes(uint32_t stackPointer, uint32_t stackTop, uint8_t* buffer, size_t size) {
    if (stackPointer >= stackTop)
        return 0;
    // Example: stackPointer 0x1000, stackTop 0x1800 and size 0x400 copy 0x400 bytes from 0x1000.
    const size_t length = std::min<size_t>(stackTop - stackPointer, size);
    const void* stack = reinterpret_cast<const void*>(static_cast<uintptr_t>(stackPointer));
    if (!IsReadable(stack, length))
        return 0;
    std::memcpy(buffer, stack, length);
    return length;
}
