// vlresolve: resolves addresses (hex, one a line on standard input) through a
// module's debug block as the library does, printing "address unit line
// class.procedure"; used to compare with addr2line.
//   vlresolve IMAGE VLDATA
#include "report/content/DebugBlock.h"
#include "report/content/LineTable.h"
#include "report/content/PeImage.h"
#include "tools/ToolFiles.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vlresolve IMAGE VLDATA < addresses\n");
        return 2;
    }
    try {
        // Both files are read whole: the image supplies the code bytes and preferred base, while
        // the block supplies the line table.
        std::string imageBytes = ReadWholeFile(argv[1]), blockBytes = ReadWholeFile(argv[2]);
        std::vector<uint8_t> file(imageBytes.begin(), imageBytes.end());
        std::vector<uint8_t> block(blockBytes.begin(), blockBytes.end());
        TPeImage image = OpenPeFile(file);
        TVantorModuleOptions options("", false);
        TDebugData data;
        std::string error;
        // Only the resource form of the block is parsed. If parsing fails, the run ends with
        // status 1 before any address is read.
        if (!ReadDebugResource(block.data(), block.size(), options, true, data, error)) {
            std::fprintf(stderr, "vlresolve: %s\n", error.c_str());
            return 1;
        }
        TLineLookup lookup;
        lookup.Names.Version = data.Version;
        // Names count as readable only when the block's password check passes for the empty
        // password.
        lookup.Names.NamesReadable = PasswordMatches(data, "");
        lookup.ModuleBase = image.Headers().ImageBase;
        // Input addresses are virtual addresses at the image's preferred base. For example, with
        // ImageBase 0x400000, address 0x401234 reads code at 0x1234.
        lookup.ReadCode = [&](uint32_t address, uint8_t* bytes, size_t count) {
            const uint8_t* code = image.At(address - lookup.ModuleBase, count);
            if (code)
                std::memcpy(bytes, code, count);
            // False tells the lookup that no code bytes are available at that address.
            return code != nullptr;
        };
        TLineIndex index;
        // The index is built once and reused for every input address.
        if (!IndexLineTable(data.LineTable.data(), data.LineTable.size(), data.Version, index)) {
            std::fprintf(stderr, "vlresolve: the line table's units do not fit in it\n");
            return 1;
        }
        for (std::string line; std::getline(std::cin, line);) {
            // A line that is not hex makes stoul throw. The catch below reports it and ends the
            // run with status 1.
            uint32_t address = static_cast<uint32_t>(std::stoul(line, nullptr, 16));
            TLineInfo info;
            if (FindLineInfo(data.LineTable.data(), data.LineTable.size(), index, lookup, address,
                             info))
                std::printf("%08X %s %d %s%s%s\n", address, info.UnitName.c_str(), info.Line,
                            info.ClassName.c_str(), info.ClassName.empty() ? "" : ".",
                            info.ProcedureName.c_str());
            else
                std::printf("%08X ? 0 ?\n", address);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vlresolve: %s\n", e.what());
        return 1;
    }
    return 0;
}
