// ondrevia-server: the submission server on 127.0.0.1 that leads one session
// after another through a whole submission. Every exit of the process is here.
#include "server/listener.h"
#include "server/options.h"
#include "server/storage.h"
#include "server/dialogue.h"

#include <cstdio>

int main(int argc, char** argv) {
    ServerOptions options;
    if (parse_server_options(argc, argv, &options) < 0)
        return 1;
    if (make_folder(options.folder) < 0)
        return 1;
    int port = 0;
    int listener = open_listener(options.port, &port);
    if (listener < 0)
        return 1;
    fprintf(stderr, "Servidor de practicas escuchando en 127.0.0.1:%d; entregas en %s\n", port,
            options.folder);
    for (int session = 1;; ++session) {
        int connection = accept_session(listener);
        if (connection < 0) {
            perror("No se puede aceptar la conexion");
            return 1;
        }
        run_submission(connection, options, session);
    }
}
