// Arbitrary bytes as a .debug_line section (and as the string sections its
// entries may point into): the rows are read or a reason is raised, and the
// reader never loops, reads past the data or takes unbounded memory.
#include "tools/DwarfLines.h"

#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TDwarfSections sections;
    sections.Line = data;
    sections.LineSize = size;
    sections.LineStr = data;
    sections.LineStrSize = size;
    sections.Str = data;
    sections.StrSize = size;
    try {
        ReadDwarfLines(sections);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
