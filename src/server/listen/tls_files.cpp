#include "server/listen/tls_files.h"

#include "server/channel.h"
#include "server/tls_context.h"
#include "server/wipe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// The largest certificate chain or key file taken: every session's settings carry the chain.
constexpr size_t TLS_FILE_MAX = 24 * 1024;

// Reads the whole file path into text. Returns 0, or -1 with the reason in *why.
static int read_small_file(const char* path, std::string* text, std::string* why) {
    FILE* file = fopen(path, "re");
    if (file == nullptr) {
        *why = std::string("no se puede leer ") + path + ": " + strerror(errno);
        return -1;
    }
    text->resize(TLS_FILE_MAX + 1);
    size_t got = fread(text->data(), 1, text->size(), file);
    bool failed = ferror(file) != 0;
    fclose(file);
    text->resize(got);
    if (failed || got > TLS_FILE_MAX) {
        *why = std::string("no se puede leer ") + path +
               (failed ? ": error de lectura" : ": ocupa demasiado");
        wipe_text(text);
        return -1;
    }
    return 0;
}

int load_tls_files(ServerOptions* options, std::string* why) {
    if (options->certificate_file == nullptr)
        return 0;
    std::string certificate_pem, key_pem;
    if (read_small_file(options->certificate_file, &certificate_pem, why) < 0 ||
        read_small_file(options->key_file, &key_pem, why) < 0)
        return -1;
    std::string reason;
    int read = read_pem_credentials(certificate_pem, key_pem, &options->tls, &reason);
    wipe_text(&key_pem);
    // The check makes the context as every session will, from the same binary forms.
    SSL_CTX* context = read == 0 ? server_tls_context(options->tls, &reason) : nullptr;
    if (context == nullptr) {
        *why = std::string("-c ") + options->certificate_file + " -K " + options->key_file + ": " +
               reason;
        wipe_text(&options->tls.key);
        return -1;
    }
    SSL_CTX_free(context);
    // Every session's settings carry the chain beside the files' names, in one message; the key
    // stays here, in the keeper, which signs each session's handshake.
    if (settings_message(*options).bytes().size() > CHANNEL_MESSAGE_MAX) {
        *why = "-c: el certificado ocupa demasiado junto con los nombres de los ficheros";
        wipe_text(&options->tls.key);
        return -1;
    }
    return 0;
}
