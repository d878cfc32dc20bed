// bench_store_rate FOLDER BYTES: what storing an upload costs on this machine, without the
// network: BYTES of made-up content written to a new file in FOLDER in pieces of an upload
// batch and synced, then fed to the server's SHA-256 digest alone, then both on one thread as a
// session does it (each file removed after). Prints
// "bytes=N write_mib_s=W digest_mib_s=D mib_s=R" (R: both).
#include "protocol/io.h"
#include "protocol/message.h"
#include "server/store/digest.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

// The piece written at once: what the server's reader hands on from one batch of blocks.
constexpr size_t PIECE_SIZE = 32 * static_cast<size_t>(DATA_BLOCK_SIZE);

// What one pass over the content does with each piece.
enum class Work { WRITE, DIGEST, BOTH };

// Passes bytes of content, in pieces, through work into file and a new digest. Returns the
// seconds it took, or -1 when a write failed.
static double store(int file, const char* piece, long long bytes, Work work) {
    auto start = std::chrono::steady_clock::now();
    Sha256 digest;
    for (long long left = bytes; left > 0;) {
        size_t step = static_cast<size_t>(std::min<long long>(left, PIECE_SIZE));
        if (work != Work::DIGEST && write_full(file, piece, step) < 0)
            return -1;
        if (work != Work::WRITE)
            digest.add(piece, step);
        left -= static_cast<long long>(step);
    }
    if (work != Work::DIGEST && fsync(file) != 0)
        return -1;
    digest.finish();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int main(int argc, char** argv) {
    char* end = nullptr;
    long long bytes = argc == 3 ? strtoll(argv[2], &end, 10) : -1;
    if (bytes < 0 || end == nullptr || *end != '\0') {
        fprintf(stderr, "Usage: bench_store_rate FOLDER BYTES\n");
        return 2;
    }
    auto piece = std::make_unique<char[]>(PIECE_SIZE);
    for (size_t i = 0; i < PIECE_SIZE; ++i)
        piece[i] = static_cast<char>((i * 131 + 7) >> 3);
    double seconds[3];
    const Work works[] = {Work::WRITE, Work::DIGEST, Work::BOTH};
    for (int w = 0; w < 3; ++w) {
        std::string path = std::string(argv[1]) + "/store-rate-XXXXXX";
        int file = mkostemp(path.data(), O_CLOEXEC);
        if (file < 0) {
            perror("bench_store_rate: creating the file");
            return 1;
        }
        seconds[w] = store(file, piece.get(), bytes, works[w]);
        close(file);
        unlink(path.c_str());
        if (seconds[w] < 0) {
            perror("bench_store_rate: storing");
            return 1;
        }
    }
    double mib = static_cast<double>(bytes) / 1048576.0;
    printf("bytes=%lld write_mib_s=%.1f digest_mib_s=%.1f mib_s=%.1f\n", bytes, mib / seconds[0],
           mib / seconds[1], mib / seconds[2]);
    return 0;
}
