// The transport of a client built without a certificate: the connection as it is.
#include "session/transport.h"

int secure_connection(int, const char*) {
    return 0;
}

void show_certificate() {}
