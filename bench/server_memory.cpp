#include "server_memory.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

// The deepest process tree followed, so that a cycle of stale entries cannot loop.
constexpr int TREE_DEPTH_MAX = 8;

// Returns the Pss line of /proc/PID/smaps_rollup in KiB, or -1 when it cannot be read.
static long process_pss_kib(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/smaps_rollup";
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr)
        return -1;
    char line[256];
    long pss = -1;
    while (fgets(line, sizeof line, file) != nullptr)
        if (strncmp(line, "Pss:", 4) == 0) {
            pss = strtol(line + 4, nullptr, 10);
            break;
        }
    fclose(file);
    return pss;
}

// Returns the children of pid, from the children lists of each of its threads.
static std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (folder == nullptr)
        return children;
    while (struct dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        FILE* file = fopen((tasks + "/" + entry->d_name + "/children").c_str(), "re");
        if (file == nullptr)
            continue;
        long child;
        while (fscanf(file, "%ld", &child) == 1)
            children.push_back(static_cast<pid_t>(child));
        fclose(file);
    }
    closedir(folder);
    return children;
}

// Adds the PSS of pid and its descendants, down to depth levels, to total.
static void add_tree(pid_t pid, int depth, long* total) {
    long own = process_pss_kib(pid);
    if (own < 0)
        return;
    *total += own;
    if (depth > 0)
        for (pid_t child : children_of(pid))
            add_tree(child, depth - 1, total);
}

long tree_pss_kib(pid_t pid) {
    if (process_pss_kib(pid) < 0)
        return -1;
    long total = 0;
    add_tree(pid, TREE_DEPTH_MAX, &total);
    return total;
}

bool wait_childless(pid_t pid, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!children_of(pid).empty()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

MemorySampler::MemorySampler(pid_t pid, int interval_ms)
    : pid_(pid), interval_ms_(interval_ms), thread_([this] { sample_loop(); }) {}

MemorySampler::~MemorySampler() {
    stop_.store(true);
    thread_.join();
}

void MemorySampler::sample_loop() {
    while (!stop_.load()) {
        long now = tree_pss_kib(pid_);
        long peak = peak_.load();
        while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms_));
    }
}
