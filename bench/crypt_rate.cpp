// bench_crypt_rate SECONDS [SETTING]: the machine's limit for sessions that each hash one
// password: crypt(3) hashes per second on every core at once, for SECONDS. SETTING is a stored
// hash or a salt to hash with (what a server's password check does); without it, every hash gets
// a new salt of the library's default method, as a server does when a password is set.
// Prints "hashes=N seconds=S threads=T per_second=R setting=PREFIX".
#include "bench_server.h"

#include <atomic>
#include <chrono>
#include <crypt.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Hashes with setting (or a new default salt when empty) until the deadline. Returns the count.
static long hash_until(const std::string& setting, std::chrono::steady_clock::time_point deadline) {
    auto work = std::make_unique<crypt_data>();
    long count = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        char salt[CRYPT_GENSALT_OUTPUT_SIZE];
        const char* use = setting.c_str();
        if (setting.empty()) {
            if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof salt) == nullptr)
                return -1;
            use = salt;
        }
        if (crypt_rn("clave12", use, work.get(), sizeof *work) == nullptr)
            return -1;
        ++count;
    }
    return count;
}

// Returns the method and cost part of a setting ("$y$j9T$"), for the report.
static std::string method_of(const std::string& setting) {
    size_t third = setting.find('$', setting.find('$', 1) + 1);
    return third == std::string::npos ? setting : setting.substr(0, third + 1);
}

int main(int argc, char** argv) {
    int seconds = argc >= 2 ? parse_count(argv[1]) : -1;
    if (seconds < 0 || argc > 3) {
        fprintf(stderr, "Usage: bench_crypt_rate SECONDS [SETTING]\n");
        return 2;
    }
    std::string setting = argc == 3 ? argv[2] : "";
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::seconds(seconds);
    std::vector<long> counts(threads);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&, t] { counts[t] = hash_until(setting, deadline); });
    long total = 0;
    for (unsigned t = 0; t < threads; ++t) {
        workers[t].join();
        if (counts[t] < 0) {
            fprintf(stderr, "bench_crypt_rate: crypt failed\n");
            return 1;
        }
        total += counts[t];
    }
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (setting.empty()) {
        char salt[CRYPT_GENSALT_OUTPUT_SIZE];
        setting = crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof salt) ? salt : "?";
    }
    printf("hashes=%ld seconds=%.3f threads=%u per_second=%.1f setting=%s\n", total, elapsed,
           threads, static_cast<double>(total) / elapsed, method_of(setting).c_str());
    return 0;
}
