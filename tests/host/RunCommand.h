// Runs a program the tests check against (pngcheck, GNU tar, gzip...).
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

// Runs a command through the shell; its standard output and error output
// together, and its exit status in `status`.
inline std::string RunCommand(const std::string& command, int& status) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        throw std::runtime_error("cannot run " + command);
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    status = pclose(pipe);
    return out;
}
