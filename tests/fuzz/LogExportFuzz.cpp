// Any bytes as a log file, exported: a document of printable ASCII and line
// breaks, "<Doc>" first, every "&" a character reference, and every element
// closed in the order opened, one Log a stored report.
#include "report/content/LogExport.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TLogFileText log;
    log.Load(std::string(reinterpret_cast<const char*>(data), size));
    const std::string xml = ExportXML(log);
    if (xml.compare(0, 7, "<Doc>\r\n") != 0)
        std::abort();
    std::vector<std::string> open;
    size_t logs = 0;
    for (size_t i = 0; i < xml.size(); ++i) {
        const char c = xml[i];
        if ((c < 32 || c > 126) && c != '\r' && c != '\n')
            std::abort();
        if (c == '&' && (xml.compare(i, 2, "&#") != 0 || xml.find(';', i) == std::string::npos))
            std::abort();
        if (c == '>')
            std::abort(); // only ever inside a tag, read below
        if (c != '<')
            continue;
        // Attribute values are escaped: the tag ends at the first ">".
        const size_t end = xml.find('>', i);
        if (end == std::string::npos)
            std::abort();
        const std::string tag = xml.substr(i + 1, end - i - 1);
        if (tag.empty())
            std::abort();
        if (tag[0] == '/') {
            if (open.empty() || open.back() != tag.substr(1))
                std::abort();
            open.pop_back();
        } else {
            const std::string name = tag.substr(0, tag.find_first_of(" /"));
            if (name == "Log")
                ++logs;
            if (tag.back() != '/')
                open.push_back(name);
        }
        i = end;
    }
    if (!open.empty() || logs != log.Count() || xml.compare(xml.size() - 8, 8, "</Doc>\r\n") != 0)
        std::abort();
    return 0;
}
