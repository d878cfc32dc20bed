/*
 * Runs the session as a loop: a header is received, its opcode picks a handler from a table, and
 * the handler gets the connection and that header. A negative status from a handler, or a header
 * that cannot be received, closes the connection and gives exit status 1. The close command is the
 * one way to end with 0.
 */
#include "session/session.h"

#include "commands/output.h"
#include "commands/prompts.h"
#include "commands/report.h"
#include "commands/upload.h"
#include "protocol/framing.h"

#include <cstdio>
#include <unistd.h>

using CommandHandler = int (*)(int connection, const MessageHeader& header);

// Handlers indexed by opcode; opcode 0 and those past the end have none.
static const CommandHandler command_table[] = {
    nullptr,
    handle_set_password,    // OP_SET_PASSWORD
    handle_password,        // OP_PASSWORD
    handle_send_file,       // OP_SEND_FILE
    handle_identifier,      // OP_IDENTIFIER
    handle_read_line,       // OP_READ_LINE
    handle_close,           // OP_CLOSE
    handle_redirect_output, // OP_REDIRECT_OUTPUT
    handle_restore_output,  // OP_RESTORE_OUTPUT
    handle_data,            // OP_DATA
};
constexpr unsigned COMMAND_COUNT = sizeof command_table / sizeof command_table[0];

int dispatch_command(int connection, const MessageHeader& header) {
    unsigned char opcode = header_opcode(header);
    // The bound comes first, since an opcode byte can be as high as 255 and the table has ten
    // entries. Returning 0 lets the loop go on to the next header.
    if (opcode >= COMMAND_COUNT || command_table[opcode] == nullptr)
        return 0;
    return command_table[opcode](connection, header);
}

int handle_close(int, const MessageHeader&) {
    printf("Cerrando la conexion\n");
    return 0;
}

int run_session(int connection) {
    MessageHeader header{};
    for (;;) {
        if (receive_header(connection, &header) < 0) {
            report_failure("CLIENTE falla al obtener el comando");
            close(connection);
            return 1;
        }
        int status = dispatch_command(connection, header);
        if (status < 0) {
            close(connection);
            return 1;
        }
        // Tested after the dispatch, so that handle_close has already printed its notice when the
        // flush runs.
        if (header_opcode(header) == OP_CLOSE)
            // The closing notice counts only if it reached standard output.
            return fflush(stdout) == 0 ? 0 : 1;
    }
}
