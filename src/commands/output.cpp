#include "commands/output.h"

#include "commands/console.h"
#include "commands/report.h"
#include "protocol/io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

constexpr mode_t REDIRECT_FILE_MODE = 0640;

int saved_stdout = 0;

// Returns 0 when everything printed so far has left the standard output stream, or -1.
static int flush_output() {
    return fflush(stdout) == 0 ? 0 : -1;
}

// Flushes what the redirected file is owed, then moves descriptor 1 back to the screen.
// Returns 0, or -1 when the flush failed.
static int end_redirection() {
    int status = flush_output();
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    saved_stdout = -1;
    return status;
}

// Asks until the typed name is empty or names nothing that exists; name holds LINE_BUFFER_SIZE
// bytes. The end of input counts as an empty name. Returns 0, or -1 when the prompt cannot be
// flushed.
static int ask_file_name(char* name) {
    for (;;) {
        printf("La salida sera redirigida a un fichero.\n");
        printf("Nombre del fichero ");
        printf("(ENTER para salida por pantalla) ?? ");
        if (flush_output() < 0)
            return -1;
        if (read_line(stdin, name) < 0)
            name[0] = '\0';
        struct stat status;
        if (name[0] == '\0' || stat(name, &status) != 0)
            return 0;
        printf("\a\a\nEL FICHERO YA EXISTE !!!. NOMBRE DE FICHERO NO VALIDO.\n\n");
    }
}

int handle_redirect_output(int, const MessageHeader&) {
    // A redirection already active ends first, so the prompts reach the screen and a later
    // restore returns there.
    if (saved_stdout > 0 && end_redirection() < 0)
        return -1;
    char name[LINE_BUFFER_SIZE];
    if (ask_file_name(name) < 0)
        return -1;
    if (name[0] == '\0')
        return 0;

    saved_stdout = dup(STDOUT_FILENO);
    if (saved_stdout < 0) {
        report_failure("No se puede duplicar la salida estandar");
        return 0;
    }
    // O_EXCL: the file must be new, and a symbolic link is never followed.
    int file = open(name, O_WRONLY | O_CREAT | O_EXCL, REDIRECT_FILE_MODE);
    if (file < 0) {
        int error = errno;
        close(saved_stdout);
        saved_stdout = -1;
        printf("No se ha podido abrir el fichero %d %s. Se utilizara la pantalla\n", error, name);
        return 0;
    }
    dup2(file, STDOUT_FILENO);
    close(file);
    return 0;
}

int handle_restore_output(int, const MessageHeader&) {
    if (saved_stdout <= 0)
        return 0;
    return end_redirection();
}

int handle_data(int connection, const MessageHeader& header) {
    int32_t length = header_length(header);
    if (length < 0)
        return -1;
    char piece[LINE_BUFFER_SIZE];
    for (int32_t left = length; left > 0;) {
        ssize_t got = read_some(connection, piece, std::min<size_t>(left, sizeof piece));
        if (got <= 0)
            return -1;
        if (fwrite(piece, 1, static_cast<size_t>(got), stdout) != static_cast<size_t>(got))
            return -1;
        left -= static_cast<int32_t>(got);
    }
    return flush_output();
}
