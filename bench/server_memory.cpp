#include "server_memory.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

// The deepest process tree followed, so that a cycle of stale entries cannot loop.
constexpr int TREE_DEPTH_MAX = 8;

// Returns the Pss line of /proc/PID/smaps_rollup in KiB, or -1 when it cannot be read; *denied
// tells a process that is there but whose memory may not be read (a process that made itself
// not dumpable, read without CAP_SYS_PTRACE) from one that is gone.
static long process_pss_kib(pid_t pid, bool* denied = nullptr) {
    std::string path = "/proc/" + std::to_string(pid) + "/smaps_rollup";
    FILE* file = fopen(path.c_str(), "re");
    if (denied != nullptr)
        *denied = file == nullptr && (errno == EACCES || errno == EPERM);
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

// Returns the number of threads of pid (0 when it cannot be read).
static int thread_count(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr)
        return 0;
    char line[256];
    int threads = 0;
    while (fgets(line, sizeof line, file) != nullptr)
        if (strncmp(line, "Threads:", 8) == 0) {
            threads = static_cast<int>(strtol(line + 8, nullptr, 10));
            break;
        }
    fclose(file);
    return threads;
}

// Adds the memory of pid's descendants, down to depth levels, to memory.
static void add_descendants(pid_t pid, int depth, TreeMemory* memory) {
    if (depth <= 0)
        return;
    for (pid_t child : children_of(pid)) {
        bool denied = false;
        long own = process_pss_kib(child, &denied);
        if (own < 0) {
            memory->unreadable += denied ? 1 : 0;
            continue;
        }
        memory->pss_kib += own;
        ++memory->processes;
        add_descendants(child, depth - 1, memory);
    }
}

TreeMemory tree_memory(pid_t pid) {
    TreeMemory memory;
    memory.root_pss_kib = process_pss_kib(pid);
    if (memory.root_pss_kib < 0)
        return memory;
    memory.pss_kib = memory.root_pss_kib;
    memory.processes = 1;
    memory.root_threads = thread_count(pid);
    add_descendants(pid, TREE_DEPTH_MAX, &memory);
    return memory;
}

long tree_pss_kib(pid_t pid) {
    return tree_memory(pid).pss_kib;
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
