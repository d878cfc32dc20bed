// libFuzzer target: arbitrary bytes as the client's side of a whole submission, fed to the
// server's real session code in this process over a socket pair.
//
// The input is the client's byte stream. Each run works on a storage folder of its own, a copy
// of one in which a first, well-formed session registered the identifier alumno1 (password
// clave12), so that both a new identifier and a known one can be reached (see fuzz_storage.h).
// After each run the target checks that no descriptor stayed open, that nothing outside the
// storage folder was made or changed, that every link in the storage points inside it and that
// no staging folder was left in it.
#include "fuzz_storage.h"
#include "stream_peer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    make_template_storage("server");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    StorageRun run;
    size_t descriptors_before = open_descriptors();
    run_server_session(run.storage(), std::string(reinterpret_cast<const char*>(data), size));
    if (open_descriptors() != descriptors_before) {
        fprintf(stderr, "the session left a descriptor open\n");
        abort();
    }
    run.check();
    return 0;
}
