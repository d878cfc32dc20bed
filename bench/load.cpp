// bench_load: simulated students handing in to a real server on 127.0.0.1, optionally beside
// connections that stay open and silent. Prints one line of key=value figures:
// sessions completed and failed, wall time, sessions per second, per-session time p50/p99/max,
// upload MiB/s, the processor time that the students took here (bench_load's own, user and
// system, while they ran) per student, and, given the server's pid, its memory (PSS of its whole
// process tree).
//
// bench_load -p PORT [-s STUDENTS] [-c CONCURRENCY] [-b FILE_BYTES] [-i IDLE] [-m SERVER_PID]
//            [-x IDENTIFIER_PREFIX] [-t TIMEOUT_SECONDS] [-T TOTAL_SECONDS] [-M] [-a AUTHORITY]
// Every read and write waits TIMEOUT_SECONDS at most (default 120); no student starts after
// TOTAL_SECONDS (default 600), and those left out count as failed. With -M (and -m), each
// student's first upload stops before its last byte while the server's memory is read. With -a,
// every student speaks TLS and verifies the server against the PEM certificates of AUTHORITY, as
// the client built with them does; the silent connections stay plain TCP.
#include "bench_server.h"
#include "server_memory.h"
#include "student.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

// How often the server's memory is sampled.
constexpr int SAMPLE_INTERVAL_MS = 20;
// How long the silent connections may take to be greeted by the server, in all.
constexpr int GREETING_WAIT_MS = 60000;
// The pause before memory is read once the silent connections are in place.
constexpr int SETTLE_MS = 300;
constexpr int IDLE_MAX = 100000;
// How long the sessions of an earlier run may take to end before the memory baseline.
constexpr int CHILDLESS_WAIT_MS = 10000;

struct LoadOptions {
    int port = -1;
    int students = 1;
    int concurrency = 1;
    int64_t file_bytes = 1024;
    int idle = 0;
    pid_t server_pid = -1;
    std::string prefix = "carga";
    int timeout_seconds = 120;
    int total_seconds = 600;
    bool mid_upload = false;
    const char* authority = nullptr;
};

// Returns the value of text as a count from 0 up, or -1.
static long long parse_size(const char* text) {
    char* end = nullptr;
    long long value = strtoll(text, &end, 10);
    return end != text && *end == '\0' && value >= 0 ? value : -1;
}

// Parses the command line into options. Returns 0, or -1 after the usage text.
static int parse_options(int argc, char** argv, LoadOptions* options) {
    int option;
    long long value = 0;
    while ((option = getopt(argc, argv, "p:s:c:b:i:m:x:t:T:Ma:")) != -1) {
        if (option != 'x' && option != 'M' && option != 'a' && option != '?' &&
            (value = parse_size(optarg)) < 0)
            option = '?';
        switch (option) {
        case 'p':
            options->port = static_cast<int>(std::min(value, 65535LL));
            break;
        case 's':
            options->students = static_cast<int>(std::clamp(value, 1LL, 1000000LL));
            break;
        case 'c':
            options->concurrency = static_cast<int>(std::clamp(value, 1LL, 4096LL));
            break;
        case 'b':
            options->file_bytes = std::min(value, 0x7fffffffLL);
            break;
        case 'i':
            options->idle = static_cast<int>(std::min(value, static_cast<long long>(IDLE_MAX)));
            break;
        case 'm':
            options->server_pid = static_cast<pid_t>(value);
            break;
        case 'x':
            options->prefix = optarg;
            break;
        case 't':
            options->timeout_seconds = static_cast<int>(std::clamp(value, 1LL, 3600LL));
            break;
        case 'T':
            options->total_seconds = static_cast<int>(std::clamp(value, 1LL, 86400LL));
            break;
        case 'M':
            options->mid_upload = true;
            break;
        case 'a':
            options->authority = optarg;
            break;
        default:
            fprintf(stderr, "Usage: bench_load -p PORT [-s STUDENTS] [-c CONCURRENCY] "
                            "[-b FILE_BYTES] [-i IDLE] [-m SERVER_PID] [-x PREFIX] [-t SECONDS] "
                            "[-T SECONDS] [-M] [-a AUTHORITY]\n");
            return -1;
        }
    }
    return options->port > 0 && optind == argc ? 0 : -1;
}

// Lets the process hold as many descriptors as its hard limit allows.
static void raise_descriptor_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Returns the processor time that this process has taken so far, user and system, in seconds.
static double own_cpu_seconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const struct timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Returns the reading of the server's memory whose PSS is the median of three, a little apart.
static TreeMemory settled_memory(pid_t pid) {
    TreeMemory readings[3];
    for (TreeMemory& reading : readings) {
        reading = tree_memory(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(SAMPLE_INTERVAL_MS));
    }
    std::sort(readings, readings + 3,
              [](const TreeMemory& a, const TreeMemory& b) { return a.pss_kib < b.pss_kib; });
    return readings[1];
}

// Returns the median of three readings of the server's memory, a little apart, in KiB.
static long settled_pss(pid_t pid) {
    return settled_memory(pid).pss_kib;
}

// Opens count silent connections and waits until the server has greeted each one (sent its
// first bytes), without reading them. Returns the connections; greeted counts the greeted ones.
static std::vector<int> open_idle(int port, int count, int* greeted) {
    std::vector<int> connections;
    for (int i = 0; i < count; ++i) {
        int connection = open_silent_connection(port);
        if (connection < 0)
            break;
        connections.push_back(connection);
    }
    std::vector<struct pollfd> waiting;
    for (int connection : connections)
        waiting.push_back({connection, POLLIN, 0});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(GREETING_WAIT_MS);
    *greeted = 0;
    while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
        if (poll(waiting.data(), waiting.size(), 100) < 0)
            break;
        auto unanswered = std::remove_if(waiting.begin(), waiting.end(),
                                         [](const struct pollfd& p) { return p.revents != 0; });
        *greeted += static_cast<int>(waiting.end() - unanswered);
        waiting.erase(unanswered, waiting.end());
    }
    return connections;
}

// Returns the value at fraction (0..1) of the sorted values, by nearest rank (0 when empty).
static double percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty())
        return 0;
    size_t rank = static_cast<size_t>(fraction * static_cast<double>(sorted.size()) + 0.999999);
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// Runs every student, concurrency of them at once, none starting after the total time, over TLS
// from encryption when it is not nullptr; with mid_upload, the server's memory is read in the
// middle of each student's upload into mid_upload_pss. Returns their results, in order.
static std::vector<StudentResult> run_students(const LoadOptions& options, SSL_CTX* encryption,
                                               std::vector<double>* mid_upload_pss) {
    std::mutex readings;
    std::vector<StudentResult> results(static_cast<size_t>(options.students));
    for (StudentResult& result : results)
        result.failure = "not started within the total time";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.total_seconds);
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < std::min(options.concurrency, options.students); ++w)
        workers.emplace_back([&] {
            for (int i; std::chrono::steady_clock::now() < deadline &&
                        (i = next.fetch_add(1)) < options.students;) {
                StudentScript script;
                script.identifier = options.prefix + std::to_string(i);
                script.password = "clave12";
                script.comment = "entrega de carga";
                script.file_size = options.file_bytes;
                if (options.mid_upload && options.server_pid > 0)
                    script.before_last_byte = [&] {
                        double pss = static_cast<double>(settled_pss(options.server_pid));
                        std::lock_guard<std::mutex> lock(readings);
                        mid_upload_pss->push_back(pss);
                    };
                results[static_cast<size_t>(i)] =
                    run_student(options.port, script, options.timeout_seconds, encryption);
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    return results;
}

int main(int argc, char** argv) {
    LoadOptions options;
    if (parse_options(argc, argv, &options) < 0)
        return 2;
    raise_descriptor_limit();
    SSL_CTX* encryption = nullptr;
    if (options.authority != nullptr) {
        encryption = student_tls_context(options.authority);
        if (encryption == nullptr) {
            fprintf(stderr, "bench_load: no TLS context trusting %s\n", options.authority);
            return 1;
        }
        // A TLS record to a server that has gone is written with a plain write: it must fail,
        // not end the run.
        signal(SIGPIPE, SIG_IGN);
    }
    bool measure_memory = options.server_pid > 0;
    // The sessions of an earlier run may still be ending; the baseline is the server alone.
    if (measure_memory && !wait_childless(options.server_pid, CHILDLESS_WAIT_MS))
        fprintf(stderr, "bench_load: the server still has sessions; its baseline counts them\n");
    TreeMemory before = measure_memory ? settled_memory(options.server_pid) : TreeMemory{};
    long baseline = measure_memory ? before.pss_kib : 0;

    int greeted = 0;
    std::vector<int> idle = open_idle(options.port, options.idle, &greeted);
    TreeMemory with_idle;
    long idle_pss = 0;
    if (measure_memory && options.idle > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(SETTLE_MS));
        with_idle = settled_memory(options.server_pid);
        idle_pss = with_idle.pss_kib;
    }

    std::vector<StudentResult> results;
    std::vector<double> mid_upload_pss;
    long peak = 0;
    auto start = std::chrono::steady_clock::now();
    double cpu_start = own_cpu_seconds();
    {
        std::unique_ptr<MemorySampler> sampler;
        if (measure_memory)
            sampler = std::make_unique<MemorySampler>(options.server_pid, SAMPLE_INTERVAL_MS);
        results = run_students(options, encryption, &mid_upload_pss);
        if (sampler)
            peak = std::max(sampler->peak_kib(), idle_pss);
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double students_cpu = own_cpu_seconds() - cpu_start;
    for (int connection : idle)
        close(connection);
    SSL_CTX_free(encryption);

    std::vector<double> times;
    std::vector<double> upload_rates;
    std::map<std::string, int> failures;
    int64_t bytes = 0;
    for (const StudentResult& result : results) {
        bytes += result.uploaded_bytes;
        if (!result.completed) {
            ++failures[result.failure];
            continue;
        }
        times.push_back(result.session_seconds);
        if (result.upload_seconds > 0)
            upload_rates.push_back(static_cast<double>(result.uploaded_bytes) / 1048576.0 /
                                   result.upload_seconds);
    }
    std::sort(times.begin(), times.end());
    std::sort(upload_rates.begin(), upload_rates.end());
    std::sort(mid_upload_pss.begin(), mid_upload_pss.end());
    for (const auto& [why, count] : failures)
        fprintf(stderr, "bench_load: %d session(s) failed: %s\n", count, why.c_str());

    printf("completed=%zu failed=%zu wall_s=%.3f sessions_per_s=%.2f p50_ms=%.1f p99_ms=%.1f "
           "max_ms=%.1f upload_mib_s=%.1f session_upload_mib_s=%.1f idle=%zu greeted=%d "
           "student_cpu_ms=%.2f",
           times.size(), results.size() - times.size(), wall,
           static_cast<double>(times.size()) / wall, percentile(times, 0.5) * 1000,
           percentile(times, 0.99) * 1000, percentile(times, 1.0) * 1000,
           static_cast<double>(bytes) / 1048576.0 / wall, percentile(upload_rates, 0.5),
           idle.size(), greeted, students_cpu * 1000 / static_cast<double>(results.size()));
    if (measure_memory) {
        printf(" baseline_pss_kib=%ld peak_pss_kib=%ld", baseline, peak);
        // What each idle session adds, and the part of it in the listening process itself (a
        // thread of the keeper's for each session, where the server has one).
        if (!idle.empty())
            printf(" idle_pss_kib=%ld per_idle_session_kib=%.1f per_idle_in_server_kib=%.1f "
                   "idle_processes=%d idle_unreadable=%d idle_server_threads=%d",
                   idle_pss,
                   static_cast<double>(idle_pss - baseline) / static_cast<double>(idle.size()),
                   static_cast<double>(with_idle.root_pss_kib - before.root_pss_kib) /
                       static_cast<double>(idle.size()),
                   with_idle.processes, with_idle.unreadable, with_idle.root_threads);
        if (!mid_upload_pss.empty())
            printf(" mid_upload_pss_kib=%.0f mid_upload_kib=%.0f", percentile(mid_upload_pss, 0.5),
                   percentile(mid_upload_pss, 0.5) - static_cast<double>(baseline));
    }
    printf("\n");
    return 0;
}
