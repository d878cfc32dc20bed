#include "server/conversation/transport.h"

#include "protocol/tls/library.h"
#include "server/conversation/encryption.h"
#include "server/conversation/keeper_signed_key.h"
#include "server/tls_context.h"

#include <string>

// The session's TLS context, made before the session is confined.
static SSL_CTX* session_context = nullptr;

int prepare_transport(ServerOptions* options, int channel, const SessionTag& tag) {
    std::string why = "la sesion no recibio el certificado del servidor";
    if (!options->tls.chain.empty()) {
        why = "no se puede preparar el cifrado";
        if (start_serving_tls_library() == 0) {
            // The server's private key stays with the keeper, which signs the handshake.
            EVP_PKEY* key = keeper_signed_key(options->tls.chain, channel);
            if (key == nullptr)
                why = "la clave del certificado recibido no se puede usar";
            else
                session_context = server_tls_context(options->tls.chain, key, &why);
            EVP_PKEY_free(key);
        }
    }
    if (session_context != nullptr)
        return 0;
    report_event(tag, "%s; la sesion no se atiende", why.c_str());
    return -1;
}

int start_transport(SessionWaits* waits, const SessionTag& tag) {
    // The handshake reads the client's first bytes, within the time to sign in; the keeper's
    // signature is waited for within the same time.
    bound_keeper_signing(waits->peer);
    return start_encryption(waits, session_context, tag);
}
