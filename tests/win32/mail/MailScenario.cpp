// The mail ways of the library driven from the command line, for the tests
// that talk to real servers on this machine:
//   MailScenario smtp <settings file> [<attachment> <display name>]...
//   MailScenario mx <address> <server> <port> <total time-out ms>
//   MailScenario mx-system <address>
//   MailScenario smtp-bench <runs> <settings file> [<attachment> <display name>]...
//   MailScenario mx-bench <runs> <address> <server> <port>
// The settings file holds "Key=value" lines: Direct, Sender, Host, Port,
// Login, Password, Recipients, Subject, and Body (the rest of the file after
// a line "Body:"). Prints "delivered 1"/"delivered 0" or the host, then the
// last internal warning as "warning <code> <text>".
#include "report/delivery/MailDelivery.h"
#include "report/delivery/SmtpClient.h"
#include "report/intercept/InternalErrorLog.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs the step the given number of times and prints the median in ms.
template <class TStep> void PrintMedian(const char* what, int runs, TStep step) {
    std::vector<double> times;
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    for (int i = 0; i < runs; ++i) {
        QueryPerformanceCounter(&start);
        if (!step()) {
            std::printf("%s: run %d failed\n", what, i);
            return;
        }
        QueryPerformanceCounter(&end);
        times.push_back(1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) /
                        static_cast<double>(frequency.QuadPart));
    }
    std::sort(times.begin(), times.end());
    std::printf("%s: median %.1f ms over %d runs\n", what, times[times.size() / 2], runs);
}

void PrintWarning() {
    std::printf("warning %d %s\n", static_cast<int>(LastWarningCode()),
                LastWarningMessage().c_str());
}

bool ReadSettings(const char* path, TSmtpDelivery& delivery) {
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
            delivery.Body = rest.str();
            break;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "Direct")
            delivery.Direct = value == "1";
        else if (key == "Sender")
            delivery.Sender = value;
        else if (key == "Host")
            delivery.Host = value;
        else if (key == "Port")
            delivery.Port = static_cast<uint16_t>(std::atoi(value.c_str()));
        else if (key == "Login")
            delivery.Login = value;
        else if (key == "Password")
            delivery.Password = value;
        else if (key == "Recipients")
            delivery.Recipients = value;
        else if (key == "Subject")
            delivery.Subject = value;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: MailScenario smtp|mx|mx-system ...\n");
        return 2;
    }
    StartSocketService();
    const std::string command = argv[1];
    if (command == "smtp") {
        TSmtpDelivery delivery;
        if (!ReadSettings(argv[2], delivery)) {
            std::fprintf(stderr, "no settings file %s\n", argv[2]);
            return 2;
        }
        for (int i = 3; i + 1 < argc; i += 2)
            delivery.Attachments.push_back({argv[i], argv[i + 1]});
        TSendProgress progress;
        const bool delivered = DeliverBySmtp(delivery, progress);
        std::printf("delivered %d\n", delivered ? 1 : 0);
        PrintWarning();
    } else if (command == "smtp-bench" && argc >= 4) {
        TSmtpDelivery delivery;
        if (!ReadSettings(argv[3], delivery))
            return 2;
        for (int i = 4; i + 1 < argc; i += 2)
            delivery.Attachments.push_back({argv[i], argv[i + 1]});
        PrintMedian("one report to two recipients", std::atoi(argv[2]), [&] {
            TSendProgress progress;
            return DeliverBySmtp(delivery, progress);
        });
    } else if (command == "mx-bench" && argc == 6) {
        const std::vector<std::string> servers = {argv[4]};
        PrintMedian("one mail-exchanger lookup", std::atoi(argv[2]), [&] {
            return !ResolveMXThrough(argv[3], servers, static_cast<uint16_t>(std::atoi(argv[5])),
                                     30000)
                        .empty();
        });
    } else if (command == "mx" && argc == 6) {
        try {
            std::printf("host %s\n", ResolveMXThrough(argv[2], {argv[3]},
                                                      static_cast<uint16_t>(std::atoi(argv[4])),
                                                      static_cast<uint32_t>(std::atoi(argv[5])))
                                         .c_str());
        } catch (const EVantorSocketError& e) {
            std::printf("error %s\n", e.what());
        }
    } else if (command == "mx-system") {
        for (const std::string& server : GetDNSServers())
            std::printf("server %s\n", server.c_str());
        try {
            std::printf("host %s\n", ResolveMX(argv[2], 30000).c_str());
        } catch (const EVantorSocketError& e) {
            std::printf("error %s\n", e.what());
        }
    } else {
        std::fprintf(stderr, "unknown command %s\n", argv[1]);
        return 2;
    }
    std::fflush(stdout);
    StopSocketService();
    return 0;
}
