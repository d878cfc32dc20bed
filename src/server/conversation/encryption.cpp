#include "server/conversation/encryption.h"

#include "protocol/framing.h"
#include "protocol/tls/layer.h"
#include "server/conversation/keeper_signed_key.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// How long a client has to start its handshake: today's plain client sends nothing until the
// server speaks.
constexpr auto HANDSHAKE_START_WAIT = std::chrono::seconds(3);

// What a client that does not speak TLS is told, in clear.
constexpr const char* PLAIN_CLIENT_TEXT =
    "\n\a\aEste servidor solo acepta conexiones cifradas del cliente del curso. Descargue ese "
    "cliente de la pagina de la asignatura o pidalo al profesorado. Se cierra la conexion.\n";

// Tells the plain client on peer why it is refused, within a short wait, and closes the
// connection.
static void refuse_plain_client(const Peer& peer) {
    Peer farewell = peer;
    farewell.deadline = std::min(peer.deadline, WaitClock::now() + HANDSHAKE_START_WAIT);
    if (send_payload(farewell, OP_DATA, PLAIN_CLIENT_TEXT) == 0)
        shutdown(peer.fd, SHUT_WR);
    close(peer.fd);
}

int start_encryption(SessionWaits* waits, SSL_CTX* context, const SessionTag& tag) {
    const Peer& peer = waits->peer;
    // Every wait of the handshake is bounded: the descriptor never blocks, the clock decides.
    fcntl(peer.fd, F_SETFL, fcntl(peer.fd, F_GETFL) | O_NONBLOCK);
    Peer opening = peer;
    opening.deadline = std::min(peer.deadline, WaitClock::now() + HANDSHAKE_START_WAIT);
    if (wait_for(opening, POLLIN) < 0) {
        if (errno == ETIMEDOUT) {
            report_event(tag, "el cliente no inicia el cifrado: cliente sin cifrar");
            refuse_plain_client(peer);
        } else
            close(peer.fd);
        return -1;
    }
    SSL* ssl = SSL_new(context);
    if (ssl == nullptr || SSL_set_fd(ssl, peer.fd) != 1) {
        report_event(tag, "no se puede preparar el cifrado");
        SSL_free(ssl);
        close(peer.fd);
        return -1;
    }
    int result = run_handshake(peer, ssl, SSL_accept);
    if (result != 1) {
        const char* unsigned_reason = keeper_signing_failure();
        report_event(tag, "el cifrado no se establecio: %s",
                     unsigned_reason != nullptr ? unsigned_reason
                     : result == 0              ? "conexion cortada"
                     : errno == ETIMEDOUT       ? "tiempo agotado"
                                                : "el cliente no completo el saludo cifrado");
        SSL_free(ssl);
        close(peer.fd);
        return -1;
    }
    // The layer lives as long as the process, which has this one connection.
    if (attach_layer(peer.fd, new TlsLayer(ssl)) < 0) {
        SSL_free(ssl);
        close(peer.fd);
        return -1;
    }
    return 0;
}
