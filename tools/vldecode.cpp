// vldecode: the instruction length decoder of the hooking engine on a linked
// image, for comparison with objdump: for each address (hex, one a line on
// standard input) prints "address length", or "address ?" where it decodes none.
//   vldecode IMAGE
#include "report/content/PeImage.h"
#include "report/intercept/InstructionLength.h"
#include "tools/ToolFiles.h"

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vldecode IMAGE < addresses\n");
        return 2;
    }
    try {
        std::string bytes = ReadWholeFile(argv[1]);
        std::vector<uint8_t> file(bytes.begin(), bytes.end());
        TPeImage image = OpenPeFile(file);
        for (std::string line; std::getline(std::cin, line);) {
            const uint32_t address = static_cast<uint32_t>(std::stoul(line, nullptr, 16));
            TInstruction instruction;
            size_t available = 0;
            const uint8_t* code = image.Find(address - image.Headers().ImageBase, available);
            if (code && DecodeInstruction(code, available, instruction))
                std::printf("%08X %zu\n", address, instruction.Length);
            else
                std::printf("%08X ?\n", address);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vldecode: %s\n", e.what());
        return 1;
    }
    return 0;
}
