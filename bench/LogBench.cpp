// LogBench: what appending one report to a log of 100 stored reports costs,
// the duplicate check included, as one report's save does it.
#include "report/content/LogFile.h"

#include "bench/BenchClock.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Reports differ only in the 2.2 line, which holds 0x401000 + n written in decimal. For example, n
// = 5 gives 4198405.
std::string Report(int n) {
    std::string report = "Exception:\r\n";
    report += "  2.2 Address     : " + std::to_string(0x401000 + n) + "\r\n";
    report += "  2.3 Module      : Lumaro.exe\r\n  2.4 Type        : EConvertError\r\n";
    report += "  2.5 Message     : Not a number\r\n";
    for (int line = 0; line < 150; ++line) // about the size of a real report
        report += "|00401234|Lumaro.exe|Unit1       |TForm1      |Button1Click      |42[3]  |\r\n";
    return report;
}

} // namespace

int main() {
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    const std::string file = std::string(temp) + "LogBench.elf";
    // Starts without a file, so the 100 seeded reports make up the whole log.
    DeleteFileA(file.c_str());
    {
        TLogFile log(file, false);
        for (int i = 0; i < 100; ++i)
            log.Add(Report(i), 100);
        log.Save();
    }
    std::vector<double> times;
    for (int i = 0; i < 21; ++i) {
        // Each timed round opens the file twice, once for the duplicate check and once to append,
        // as a single report's save does.
        const double t0 = Now();
        {
            TLogFile check(file, true);
            // No stored report matches the 2.2 value 999999, since every stored value is 4198400
            // or more. The timing therefore covers a miss.
            check.FindDuplicate({"2.2", "2.3", "2.4", "2.5"},
                                {"999999", "Lumaro.exe", "EConvertError", "Not a number"});
        }
        TLogFile log(file, false);
        // Numbers from 1000 upwards keep every appended report distinct from the seeded ones.
        log.Add(Report(1000 + i), 100);
        log.Save();
        times.push_back((Now() - t0) * 1e3);
    }
    // With 21 samples, index 10 of the sorted times is the median.
    std::sort(times.begin(), times.end());
    std::printf("appending one report to a log of 100 reports, duplicate check included: %.2f ms "
                "(median of 21)\n",
                times[times.size() / 2]);
    DeleteFileA(file.c_str());
    return 0;
}
