// bench_store_rate FOLDER BYTES: what storing an upload costs on this machine, without the
// network: BYTES of made-up content written to a new file in FOLDER in pieces of an upload
// batch, each piece also fed to the server's SHA-256 digest, then the file synced and removed,
// all on one thread as a session does it. Prints "bytes=N seconds=S mib_s=R".
#include "protocol/io.h"
#include "protocol/message.h"
#include "server/digest.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

// The piece written at once: what the server's reader hands on from one batch of blocks.
constexpr size_t PIECE_SIZE = 32 * static_cast<size_t>(DATA_BLOCK_SIZE);

int main(int argc, char** argv) {
    char* end = nullptr;
    long long bytes = argc == 3 ? strtoll(argv[2], &end, 10) : -1;
    if (bytes < 0 || end == nullptr || *end != '\0') {
        fprintf(stderr, "Usage: bench_store_rate FOLDER BYTES\n");
        return 2;
    }
    std::string path = std::string(argv[1]) + "/store-rate-XXXXXX";
    int file = mkostemp(path.data(), O_CLOEXEC);
    if (file < 0) {
        perror("bench_store_rate: creating the file");
        return 1;
    }
    auto piece = std::make_unique<char[]>(PIECE_SIZE);
    for (size_t i = 0; i < PIECE_SIZE; ++i)
        piece[i] = static_cast<char>((i * 131 + 7) >> 3);
    auto start = std::chrono::steady_clock::now();
    Sha256 digest;
    int status = 0;
    for (long long left = bytes; left > 0 && status == 0;) {
        size_t step = static_cast<size_t>(std::min<long long>(left, PIECE_SIZE));
        if (write_full(file, piece.get(), step) < 0 || digest.add(piece.get(), step) < 0)
            status = 1;
        left -= static_cast<long long>(step);
    }
    if (status == 0 && (fsync(file) != 0 || digest.finish().empty()))
        status = 1;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(file);
    unlink(path.c_str());
    if (status != 0) {
        perror("bench_store_rate: storing");
        return 1;
    }
    printf("bytes=%lld seconds=%.3f mib_s=%.1f\n", bytes, seconds,
           static_cast<double>(bytes) / 1048576.0 / seconds);
    return 0;
}
