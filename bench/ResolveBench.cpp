// ResolveBench LUMARO_EXE: the median cost of resolving one address of Lumaro.exe
// through its own debug block, over 10,000 random addresses of its code.
#include "report/content/DebugBlock.h"
#include "report/content/DebugInfo.h"
#include "report/content/LineTable.h"

#include "bench/BenchClock.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ResolveBench LUMARO_EXE\n");
        return 2;
    }
    // DONT_RESOLVE_DLL_REFERENCES maps the executable without calling its entry point or loading
    // its imports. Its bytes can then be read in place.
    HMODULE module = LoadLibraryExA(argv[1], nullptr, DONT_RESOLVE_DLL_REFERENCES);
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (!module || !ModuleDebugResource(module, data, size)) {
        std::fprintf(stderr, "ResolveBench: no debug block in %s\n", argv[1]);
        return 1;
    }
    TVantorModuleOptions options("", false);
    TDebugData block;
    std::string error;
    // The load figure covers both reading the debug block and indexing its line table.
    double t0 = Now();
    if (!ReadDebugResource(data, size, options, true, block, error)) {
        std::fprintf(stderr, "ResolveBench: %s\n", error.c_str());
        return 1;
    }
    TLineIndex index;
    IndexLineTable(block.LineTable.data(), block.LineTable.size(), block.Version, index);
    double loadCost = Now() - t0;
    // The base is cut to 32 bits, and the headers below are read as a 32-bit PE image.
    const auto base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(module));
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    // e_lfanew is the offset from the image start to the NT headers.
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(
        reinterpret_cast<const uint8_t*>(module) + dos->e_lfanew);
    // SizeOfCode bounds the random offsets drawn below.
    const uint32_t codeSize = nt->OptionalHeader.SizeOfCode;
    TLineLookup lookup;
    lookup.Names.Version = block.Version;
    lookup.ModuleBase = base;
    // Code bytes are copied straight from the mapped image, and every read reports success.
    lookup.ReadCode = [](uint32_t address, uint8_t* bytes, size_t count) {
        std::memcpy(bytes, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), count);
        return true;
    };
    // The fixed seed 1 makes every run draw the same 10,000 addresses.
    std::mt19937 random(1);
    std::vector<double> cost;
    int resolved = 0;
    for (int i = 0; i < 10000; ++i) {
        // 0x1000 is added to every offset. For example, a codeSize of 0x50000 gives addresses from
        // base+0x1000 to base+0x50FFF.
        uint32_t address = base + 0x1000 + random() % codeSize;
        TLineInfo info;
        double t = Now();
        // FindLineInfo's boolean result adds 1 to the count for each resolved address.
        resolved += FindLineInfo(block.LineTable.data(), block.LineTable.size(), index, lookup,
                                 address, info);
        cost.push_back(Now() - t);
    }
    std::sort(cost.begin(), cost.end());
    std::printf("debug block: %zu-byte line table of %zu units, loaded and indexed in %.1f ms\n",
                block.LineTable.size(), index.Units.size(), loadCost * 1e3);
    std::printf(
        "resolving one address: median %.1f us, 90th percentile %.1f us (%d of 10000 resolved)\n",
        cost[5000] * 1e6, cost[9000] * 1e6, resolved);
    return 0;
}
