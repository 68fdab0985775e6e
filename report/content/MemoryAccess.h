// The readable-memory test: every read of stack or foreign memory goes through it.
#pragma once

#include <cstddef>
#include <cstdint>

// True when every byte of the range lies in committed memory that is read-only,
// read-write, write-copy, execute, execute-read, execute-read-write or
// execute-write-copy, with no modifier (guard, no-cache, write-combine) set.
bool IsReadable(const void* address, size_t length);

// Copies a stopped thread's stack from stackPointer up to stackTop, as much
// as fits into buffer, when it is readable; the bytes copied (0 otherwise).
size_t CopyStackBytes(uint32_t stackPointer, uint32_t stackTop, uint8_t* buffer, size_t size);

// The pages around address that share its state and protection, [begin, end),
// when they are readable as IsReadable means it; false otherwise.
bool ReadableRegion(const void* address, uintptr_t& begin, uintptr_t& end);

class TPeImage;
// Opens the image of a loaded module in place, once all of it is known to be
// readable. False for memory that holds no readable image.
bool OpenLoadedImage(const void* base, TPeImage& image);
// Opens only its header page: enough for the headers and the section table.
bool OpenLoadedHeaders(const void* base, TPeImage& image);
