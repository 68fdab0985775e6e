// Any bytes as a log file: loading splits them into reports, asking for items
// and duplicates reads only what is there, and what is written loads back with
// the same reports (an entry of nothing but line breaks may merge with its
// neighbour: it holds no report).
#include "report/content/LogFileText.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    TLogFileText log;
    log.Load(bytes);
    for (size_t i = 0; i < log.Count() && i < 4; ++i) {
        log.ItemValue("1.3", i);
        log.ItemValue("2.5", i);
    }
    log.FindDuplicate({"2.2", "2.5"}, {bytes.substr(0, 8), bytes.substr(size / 2)});
    TLogFileText again;
    again.Load(log.FileBytes());
    auto reports = [](const TLogFileText& text) {
        std::vector<std::string> kept;
        for (size_t i = 0; i < text.Count(); ++i)
            if (text.Entry(i).find_first_not_of("\r\n") != std::string::npos)
                kept.push_back(text.Entry(i).substr(text.Entry(i).find_first_not_of("\r\n")));
        return kept;
    };
    if (reports(again) != reports(log))
        std::abort();
    return 0;
}
