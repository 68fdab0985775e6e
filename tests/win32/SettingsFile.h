// A scenario's settings file: "Key=value" lines, and after a line "Body:" the
// rest of the file, byte for byte, as its body.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

struct TSettings {
    std::vector<std::pair<std::string, std::string>> Lines;
    std::string Body;

    // The first value of the key, or the fallback.
    std::string Get(const std::string& key, const std::string& fallback = "") const {
        for (const auto& line : Lines)
            if (line.first == key)
                return line.second;
        return fallback;
    }
    std::vector<std::string> All(const std::string& key) const {
        std::vector<std::string> values;
        for (const auto& line : Lines)
            if (line.first == key)
                values.push_back(line.second);
        return values;
    }
};

inline bool ReadSettings(const char* path, TSettings& settings) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line == "Body:") {
            std::ostringstream rest;
            rest << in.rdbuf();
            settings.Body = rest.str();
            break;
        }
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            settings.Lines.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    return true;
}
