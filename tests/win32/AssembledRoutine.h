// A routine of bytes written by hand, in executable memory of its own, for the
// tests that patch code.
#pragma once

#include "framework/WinHandles.h"

#include <cstdint>
#include <cstring>
#include <vector>

class TAssembled {
public:
    explicit TAssembled(const std::vector<uint8_t>& code)
        : memory_(4096, PAGE_EXECUTE_READWRITE), code_(code) {
        std::memcpy(memory_.Get(), code.data(), code.size());
    }
    uint8_t* At(size_t offset = 0) const { return memory_.Get() + offset; }
    // Called as int (*)(int).
    int operator()(int x) const { return reinterpret_cast<int (*)(int)>(memory_.Get())(x); }
    bool Unchanged() const { return std::memcmp(memory_.Get(), code_.data(), code_.size()) == 0; }

private:
    TVirtualMemory memory_;
    std::vector<uint8_t> code_;
};
