// Arbitrary bytes as a PE image, as a file and as a loaded image: opening and
// every walk succeed or fail with a reason, never read past the bytes or take
// more memory than the bytes could describe.
#include "report/content/PeImage.h"

#include <cstdint>
#include <cstdlib>

namespace {

void Walk(const uint8_t* data, size_t size, TPeLayout layout) {
    TPeImage image;
    std::string error;
    if (!image.Open(data, size, layout, error)) {
        if (error.empty())
            std::abort();
        return;
    }
    for (const TPeSection& s : image.Sections()) {
        size_t available = 0;
        const uint8_t* p = image.Find(s.VirtualAddress, available);
        if (p && (p < data || p + available > data + size))
            std::abort();
    }
    std::vector<TPeSymbol> symbols;
    TPeExports exports;
    std::vector<TPeImport> imports;
    if (!image.ReadSymbols(symbols, error) && error.empty())
        std::abort();
    error.clear();
    if (!image.ReadExports(exports, error) && error.empty())
        std::abort();
    error.clear();
    if (!image.ReadImports(imports, error) && error.empty())
        std::abort();
    for (const TPeImport& i : imports)
        for (const TPeImportSlot& slot : i.Slots)
            if (!image.At(slot.Rva, 4))
                std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Walk(data, size, TPeLayout::File);
    Walk(data, size, TPeLayout::Memory);
    return 0;
}
