// TgzBench (host-native): packing a report's files into CompressFiles.tgz, 1 MB
// of report text and a 200 KB screenshot-like file: the median time of a pack,
// and the archive's size against GNU tar and gzip -9 of the same files.
#include "report/delivery/TarGzWriter.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Call-stack rows and memory-dump lines, as a report is made of.
std::string ReportText(size_t size) {
    // Five units and five procedures, picked at random for each call-stack row.
    static const char* const units[] = {"Unit1", "Forms", "Controls", "Classes", "SysUtils"};
    static const char* const procedures[] = {"TForm1.Button1Click", "TControl.Click",
                                             "TWinControl.WndProc", "TApplication.Run",
                                             "DispatchMessage"};
    // The fixed seed 5 makes every run write the same text, so archive sizes can be compared
    // between runs.
    std::mt19937 twister(5);
    auto random = [&] { return static_cast<unsigned>(twister()); };
    std::string text;
    char line[160];
    while (text.size() < size) {
        // Any nonzero remainder picks a call-stack row, so about two lines in three are rows and
        // one in three is a memory-dump line.
        if (random() % 3) {
            std::snprintf(line, sizeof line, "|%08X|Lumaro.exe  |%-10s|%-22s|%5u[%u]|\r\n",
                          0x00401000u + random() % 0x80000, units[random() % 5],
                          procedures[random() % 5], random() % 3000, random() % 9);
        } else {
            // The remainder is multiplied by 16 before the add, so dump addresses are 16-byte
            // aligned from 0x0012F000 up to 0x0013EFF0.
            const unsigned address = 0x0012F000u + random() % 0x1000 * 16;
            // n tracks the end of the line so far. The line is 10 characters of address, then 16 x
            // 3 of bytes, then 2 for the line break, 60 in all, well under 160.
            int n = std::snprintf(line, sizeof line, "%08X: ", address);
            for (int i = 0; i < 16; ++i)
                n += std::snprintf(line + n, sizeof line - n, "%02X ", random() % 256);
            std::snprintf(line + n, sizeof line - n, "\r\n");
        }
        text += line;
    }
    // Cuts the last line so the text is exactly size bytes.
    text.resize(size);
    return text;
}

// A PNG signature, then bytes that deflate barely shrinks, with short runs.
std::string PictureLike(size_t size) {
    // The fixed seed 9 makes the picture bytes the same on every run.
    std::mt19937 random(9);
    std::string bytes = "\x89PNG\r\n\x1a\n";
    while (bytes.size() < size) {
        // Seven times in eight a random byte is added. Otherwise a run of 0 to 15 zero bytes is
        // added.
        if (random() % 8)
            bytes += static_cast<char>(random());
        else
            bytes.append(random() % 16, '\0');
    }
    bytes.resize(size);
    return bytes;
}

} // namespace

int main() {
    // The process id in the folder name keeps runs that happen at the same time apart.
    const fs::path folder = fs::temp_directory_path() / ("tgz-bench-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const std::string text = (folder / "Report.txt").string();
    const std::string picture = (folder / "Screenshot.png").string();
    const std::string archive = (folder / "CompressFiles.tgz").string();
    // 1 << 20 is 1 MiB of text and 200 << 10 is 200 KiB of picture. Each temporary stream closes
    // at the end of its statement, so both files are complete before packing.
    std::ofstream(text, std::ios::binary) << ReportText(1 << 20);
    std::ofstream(picture, std::ios::binary) << PictureLike(200 << 10);

    const int runs = 15;
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        // Every run rewrites the same archive path, and the size measured later is that of the
        // last run's archive.
        TTGZWriter writer(archive);
        writer.AddFile(text, "");
        writer.AddFile(picture, "");
        writer.Finish();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    // With 15 runs, index 7 of the sorted times is the median.
    std::sort(ms.begin(), ms.end());
    const auto ours = fs::file_size(archive);

    const std::string gnu = (folder / "gnu.tgz").string();
    // The reference archive is built by the shell from the same two files. -C stores only their
    // bare names, as the writer is given them.
    const std::string command =
        "tar -cf - -C '" + folder.string() + "' Report.txt Screenshot.png | gzip -9 >'" + gnu + "'";
    // A nonzero exit status, for example when tar or gzip is missing, skips the comparison.
    const bool compared = std::system(command.c_str()) == 0;
    std::printf("CompressFiles.tgz of 1 MiB of report text and a 200 KiB picture: median %.1f ms "
                "of %d packs\n",
                ms[runs / 2], runs);
    if (compared) {
        const auto theirs = fs::file_size(gnu);
        // Prints the signed difference as a percentage of the GNU size. For example, 1,010,000
        // bytes against 1,000,000 prints +1.00 %.
        std::printf("archive: %ju bytes; GNU tar + gzip -9: %ju bytes (%+.2f %%)\n",
                    static_cast<uintmax_t>(ours), static_cast<uintmax_t>(theirs),
                    100.0 * (static_cast<double>(ours) - static_cast<double>(theirs)) /
                        static_cast<double>(theirs));
    } else {
        std::printf("archive: %ju bytes; GNU tar + gzip -9 could not run\n",
                    static_cast<uintmax_t>(ours));
    }
    // Removes the folder with both inputs and both archives.
    fs::remove_all(folder);
    return 0;
}
