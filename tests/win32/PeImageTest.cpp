// The PE reader on real modules: each read from its file and as the loader
// mapped it, and checked against what the loader itself answers.
#include "report/content/PeImage.h"
#include "framework/WinHandles.h"

#include "tests/win32/TestFiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

namespace {

// Reads the whole file; a file that cannot be opened gives an empty vector.
std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string FileOf(HMODULE module) {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(module, path, MAX_PATH);
    return path;
}

// A loaded module as the library would open it: the headers, then the whole image.
void OpenLoaded(HMODULE module, TPeImage& image) {
    // The first open reads only 4096 bytes, enough for the headers, to learn SizeOfImage; the
    // second open then covers the whole mapped image.
    const auto* base = reinterpret_cast<const uint8_t*>(module);
    std::string error;
    // An ASSERT inside this void helper returns only from the helper, so the calling test goes on.
    ASSERT_TRUE(image.Open(base, 4096, TPeLayout::Memory, error)) << error;
    ASSERT_TRUE(image.Open(base, image.Headers().SizeOfImage, TPeLayout::Memory, error)) << error;
}

} // namespace

TEST(PeImage, LibraryExportsAgreeWithTheLoader) {
    const std::string path = TestFolder() + "\\ModuleProbe.dll";
    TModuleHandle probe(LoadLibraryA(path.c_str()));
    ASSERT_TRUE(probe);
    const std::vector<uint8_t> file = FileBytes(path);
    TPeImage stored, loaded;
    std::string error;
    // The File layout finds sections at their raw file offsets, and Memory finds them at their
    // RVAs.
    ASSERT_TRUE(stored.Open(file.data(), file.size(), TPeLayout::File, error)) << error;
    OpenLoaded(probe.Get(), loaded);
    EXPECT_TRUE(stored.Headers().Characteristics & kPeLibraryFlag);
    EXPECT_EQ(loaded.Headers().SizeOfCode, stored.Headers().SizeOfCode);

    TPeExports fromFile, fromMemory;
    ASSERT_TRUE(stored.ReadExports(fromFile, error)) << error;
    ASSERT_TRUE(loaded.ReadExports(fromMemory, error)) << error;
    // Exports are compared index by index, so both readers must list them in the same order.
    ASSERT_EQ(fromFile.Named.size(), fromMemory.Named.size());
    std::map<std::string, uint32_t> rvas;
    for (size_t i = 0; i < fromMemory.Named.size(); ++i) {
        const TPeExport& e = fromMemory.Named[i];
        EXPECT_EQ(fromFile.Named[i].Name, e.Name);
        EXPECT_EQ(fromFile.Named[i].Rva, e.Rva) << e.Name;
        EXPECT_FALSE(e.Forwarder);
        // The module base plus the RVA must equal the address the loader resolves; a forwarder
        // would not resolve to an address inside the module.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(probe.Get()) + e.Rva,
                  reinterpret_cast<uintptr_t>(GetProcAddress(probe.Get(), e.Name.c_str())))
            << e.Name;
        rvas[e.Name] = e.Rva;
    }
    // These exports must be present among the names that were read.
    for (const char* name : {"ProbeFramed", "ProbePlain", "ProbeAnswer", "ProbeTicks",
                             "VantorLog_PasswordRequestEvent"})
        EXPECT_TRUE(rvas.count(name)) << name;

    // The file's COFF symbols name the same routines.
    std::vector<TPeSymbol> symbols;
    ASSERT_TRUE(stored.ReadSymbols(symbols, error)) << error;
    bool found = false;
    for (const TPeSymbol& s : symbols)
        if (s.Name == "_ProbeAnswer") {
            found = true;
            EXPECT_EQ(s.Rva, rvas["ProbeAnswer"]);
            EXPECT_TRUE(s.Function);
        }
    EXPECT_TRUE(found);
}

TEST(PeImage, ImportSlotsHoldWhatTheLoaderBound) {
    TModuleHandle probe(LoadLibraryA((TestFolder() + "\\ModuleProbe.dll").c_str()));
    ASSERT_TRUE(probe);
    // Checks both the test program itself and the loaded probe library.
    for (HMODULE module : {GetModuleHandleA(nullptr), probe.Get()}) {
        SCOPED_TRACE(FileOf(module));
        const std::vector<uint8_t> file = FileBytes(FileOf(module));
        TPeImage stored, loaded;
        std::string error;
        ASSERT_TRUE(stored.Open(file.data(), file.size(), TPeLayout::File, error)) << error;
        OpenLoaded(module, loaded);
        std::vector<TPeImport> fromFile, fromMemory;
        ASSERT_TRUE(stored.ReadImports(fromFile, error)) << error;
        ASSERT_TRUE(loaded.ReadImports(fromMemory, error)) << error;
        ASSERT_EQ(fromFile.size(), fromMemory.size());
        size_t checked = 0;
        bool ticks = false;
        for (size_t i = 0; i < fromMemory.size(); ++i) {
            const TPeImport& in = fromMemory[i];
            ASSERT_EQ(fromFile[i].LibraryName, in.LibraryName);
            ASSERT_EQ(fromFile[i].Slots.size(), in.Slots.size()) << in.LibraryName;
            // Every imported library must already be loaded, because the loader bound these slots
            // from it.
            HMODULE library = GetModuleHandleA(in.LibraryName.c_str());
            ASSERT_TRUE(library) << in.LibraryName;
            for (size_t k = 0; k < in.Slots.size(); ++k) {
                EXPECT_EQ(fromFile[i].Slots[k].Rva, in.Slots[k].Rva);
                // In the file a slot still holds the hint and name RVA; its high bit marks an
                // import by ordinal, and the name starts after the 2-byte hint.
                const uint32_t hint = fromFile[i].Slots[k].Value;
                std::string routine;
                if (hint & 0x80000000u || !stored.ReadString(hint + 2, routine))
                    continue; // imported by ordinal
                // The loader wrote there what the library exports under that name.
                EXPECT_EQ(in.Slots[k].Value,
                          reinterpret_cast<uintptr_t>(GetProcAddress(library, routine.c_str())))
                    << in.LibraryName << "." << routine;
                ticks = ticks || routine == "GetTickCount";
                ++checked;
            }
        }
        EXPECT_GT(checked, 0u);
        // GetTickCount has to be found only among the probe's imports.
        EXPECT_TRUE(ticks || module != probe.Get())
            << "the probe imports GetTickCount from kernel32";
    }
}
