// CodecBench: Base64 throughput and the cost of deciphering one 32-byte name with
// a key made before it, as the debug-data reader meets a module's names.
#include "report/delivery/Base64.h"
#include "report/delivery/Cipher.h"

#include "bench/BenchClock.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

int main() {
    // 1 MiB of input. The pattern i*131+7 wraps modulo 256, so the bytes vary rather than repeat
    // one value.
    std::vector<uint8_t> input(1 << 20);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<uint8_t>(i * 131 + 7);
    // Sized by EncodedLength for the whole 1 MiB input.
    std::vector<char> output(EncodedLength(input.size()));
    const int rounds = 64;
    // The best pass of 64 is kept rather than the mean, since the fastest pass is the one least
    // disturbed by other work.
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        double t = Now();
        EncodeBytes(input.data(), output.data(), input.size());
        best = std::min(best, Now() - t);
    }
    // Because the input is 2^20 bytes, 1.0 / best gives megabytes per second. For example, 2 ms a
    // pass prints 500.
    std::printf("Base64: %.0f MB/s of input (best of %d passes over 1 MiB)\n", 1.0 / best, rounds);

    uint8_t name[32];
    for (int i = 0; i < 32; ++i)
        name[i] = static_cast<uint8_t>(i);
    const int samples = 20000;
    std::vector<double> cost(samples);
    for (int i = 0; i < samples; ++i) {
        // Switching between two passwords makes every key differ from the one before it.
        std::string password = (i % 2) ? "module password A" : "module password B";
        double t = Now();
        const TCipherKey key(password); // a new key every time
        // Deciphers in place, so the name's bytes change on each pass. The timing does not depend
        // on them.
        CipherDecrypt(key, name, name, sizeof name);
        cost[static_cast<size_t>(i)] = Now() - t;
    }
    std::sort(cost.begin(), cost.end());
    std::printf("decipher a 32-byte name with a key change: median %.2f us\n",
                cost[samples / 2] * 1e6);
    // One key, built once outside the timed loop, to set against the per-call key above.
    const TCipherKey key("module password A");
    double t = Now();
    for (int i = 0; i < samples; ++i)
        CipherDecrypt(key, name, name, sizeof name);
    // A mean rather than a median, because one timing wraps the whole loop.
    std::printf("decipher a 32-byte name, same key: %.2f us\n", (Now() - t) / samples * 1e6);
    return 0;
}
