#include "server/conversation/transport.h"

int prepare_transport(ServerOptions* options, int, const SessionTag& tag) {
    if (options->tls.chain.empty())
        return 0;
    // The listener starts the encrypted program for a server with a certificate: this one
    // never sends the student's bytes in clear in its place.
    report_event(tag, "este programa de sesion no cifra; la sesion no se atiende");
    return -1;
}

int start_transport(SessionWaits*, const SessionTag&) {
    return 0;
}
