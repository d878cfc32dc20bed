// bench_crypt_rate SECONDS [SETTING]: the machine's limit for sessions that each hash one
// password: crypt(3) hashes per second on every core at once, for SECONDS, one process per core
// (as a server that forks a process per session hashes: threads of one process would contend
// for its address space, since each hash maps and unmaps its working memory). SETTING is a stored
// hash or a salt to hash with (what a server's password check does); without it, every hash gets
// a new salt of the library's default method, as a server does when a password is set.
// Prints "hashes=N seconds=S processes=P per_second=R setting=PREFIX".
#include "bench_server.h"

#include <atomic>
#include <chrono>
#include <crypt.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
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
    // One process a core that it may run on: all of them, or those that taskset left it.
    cpu_set_t allowed;
    unsigned processes = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                             ? static_cast<unsigned>(CPU_COUNT(&allowed))
                             : std::thread::hardware_concurrency();
    processes = std::max(1u, processes);
    int counts[2];
    if (pipe(counts) != 0) {
        perror("bench_crypt_rate: pipe");
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::seconds(seconds);
    for (unsigned p = 0; p < processes; ++p) {
        pid_t child = fork();
        if (child < 0) {
            perror("bench_crypt_rate: fork");
            return 1;
        }
        if (child == 0) {
            long count = hash_until(setting, deadline);
            _exit(write(counts[1], &count, sizeof count) == sizeof count ? 0 : 1);
        }
    }
    close(counts[1]);
    long total = 0;
    bool failed = false;
    for (unsigned p = 0; p < processes; ++p) {
        long count = -1;
        if (read(counts[0], &count, sizeof count) != sizeof count || count < 0)
            failed = true;
        else
            total += count;
    }
    while (wait(nullptr) > 0) {
    }
    if (failed) {
        fprintf(stderr, "bench_crypt_rate: crypt failed\n");
        return 1;
    }
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (setting.empty()) {
        char salt[CRYPT_GENSALT_OUTPUT_SIZE];
        setting = crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof salt) ? salt : "?";
    }
    printf("hashes=%ld seconds=%.3f processes=%u per_second=%.1f setting=%s\n", total, elapsed,
           processes, static_cast<double>(total) / elapsed, method_of(setting).c_str());
    return 0;
}
