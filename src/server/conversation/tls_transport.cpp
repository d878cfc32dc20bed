#include "server/conversation/transport.h"

#include "protocol/tls/library.h"
#include "server/conversation/encryption.h"
#include "server/tls_context.h"
#include "server/wipe.h"

#include <string>

// The session's TLS context, made before the session is confined.
static SSL_CTX* session_context = nullptr;

int prepare_transport(ServerOptions* options, const SessionTag& tag) {
    std::string why = "la sesion no recibio el certificado del servidor";
    if (!options->tls.chain.empty()) {
        why = "no se puede preparar el cifrado";
        if (start_serving_tls_library() == 0)
            session_context = server_tls_context(options->tls, &why);
    }
    wipe_text(&options->tls.key);
    if (session_context != nullptr)
        return 0;
    report_event(tag, "%s; la sesion no se atiende", why.c_str());
    return -1;
}

int start_transport(SessionWaits* waits, const SessionTag& tag) {
    // The handshake reads the client's first bytes, within the time to sign in.
    return start_encryption(waits, session_context, tag);
}
