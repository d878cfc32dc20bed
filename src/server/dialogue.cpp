#include "server/dialogue.h"

#include "protocol/framing.h"
#include "protocol/io.h"
#include "server/limits.h"
#include "server/passwords.h"
#include "server/report.h"
#include "server/storage.h"
#include "server/uploads.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// After the last words of a session that ends without the close command, how much the server
// still reads (and throws away) so that bytes the client sent meanwhile cannot reset the
// connection before the text reaches it.
constexpr size_t FAREWELL_DRAIN_MAX = 64 * 1024;

// One file stored during the session.
struct StoredFile {
    std::string name;
    int64_t size;
};

// One session: its connection, its options and whom its report lines are about.
struct Session {
    int connection;
    const ServerOptions& options;
    SessionTag tag;
    const char* outcome = "conexion perdida"; // how it ended, for its last report line
};

// How one exchange with the client went.
enum class Exchange {
    DONE,   // the answer arrived and has the expected form
    BAD,    // an answer arrived that is of another kind or size
    FAILED, // no answer: the connection ended, a limit expired or the server is stopping
};

// Returns the text that format makes of the arguments.
__attribute__((format(printf, 1, 2))) static std::string format_text(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    char text[LINE_BUFFER_SIZE];
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

// Sends text for the user within the wait already begun. Returns 0, or -1 when it cannot be
// sent.
static int send_text(int connection, const std::string& text) {
    MessageHeader header = make_header(OP_DATA, static_cast<int32_t>(text.size()));
    return send_message(connection, header, text.data(), text.size()) < 0 ? -1 : 0;
}

// Shows text to the user, within a wait of its own. Returns 0, or -1 when it cannot be sent.
static int say(const Session& session, const std::string& text) {
    begin_wait();
    return send_text(session.connection, text);
}

// Sends a command that carries no length, within a wait of its own. Returns 0, or -1 when it
// cannot be sent.
static int send_command(const Session& session, unsigned char opcode) {
    begin_wait();
    return send_header(session.connection, make_header(opcode, 0)) < 0 ? -1 : 0;
}

// Sends the command opcode and receives the client's answer, of the same opcode and at most
// capacity bytes, into buffer, with its length in length; all within one wait.
static Exchange receive_answer(const Session& session, unsigned char opcode, char* buffer,
                               size_t capacity, int* length) {
    MessageHeader header{};
    if (send_command(session, opcode) < 0 || receive_header(session.connection, &header) < 0)
        return Exchange::FAILED;
    int32_t announced = header_length(header);
    if (header_opcode(header) != opcode || announced < 0 ||
        static_cast<size_t>(announced) > capacity)
        return Exchange::BAD;
    *length = receive_payload(session.connection, header, buffer, capacity);
    return *length < 0 ? Exchange::FAILED : Exchange::DONE;
}

// Says text (when there is one) as the session's last words and closes the connection without
// the close command, so that the client ends with a failure. The text has a short wait of its
// own, whatever limit has expired.
static void end_without_close(Session* session, const std::string& text) {
    begin_farewell();
    if (!text.empty() && send_text(session->connection, text) == 0) {
        shutdown(session->connection, SHUT_WR);
        char discard[DATA_BLOCK_SIZE];
        for (size_t drained = 0; drained < FAREWELL_DRAIN_MAX;) {
            ssize_t got = read_some(session->connection, discard, sizeof discard);
            if (got <= 0)
                break;
            drained += static_cast<size_t>(got);
        }
    }
    close(session->connection);
}

// Ends the session with a refusal: reports why (what), tells the student text and closes
// without the close command. Returns -1.
static int refuse(Session* session, const char* what, const std::string& text) {
    report_event(session->tag, "%s", what);
    session->outcome = "rechazada";
    end_without_close(session, "\n\a\a" + text + " Se cierra la conexion.\n");
    return -1;
}

// Ends the session after an exchange at step (what was being asked) got no answer: a limit
// expired, the server is stopping, or the connection ended. Reports which, tells the student
// when the connection still takes it, and closes without the close command. Returns -1.
static int end_failed(Session* session, const std::string& step) {
    Limit limit = expired_limit();
    if (limit != Limit::NONE) {
        char letter = ' ';
        int seconds = limit_seconds(limit, &letter);
        bool whole = limit == Limit::SESSION;
        report_event(session->tag, "tiempo agotado en %s: limite %s (-%c %d s)", step.c_str(),
                     whole ? "de la sesion" : "de cada respuesta", letter, seconds);
        session->outcome = "tiempo agotado";
        end_without_close(
            session,
            format_text("\n\a\aTiempo agotado: %s como mucho %d segundos. La entrega no se ha "
                        "completado; vuelva a empezar.\n",
                        whole ? "una sesion dura" : "el servidor espera cada respuesta", seconds));
    } else if (stop_requested()) {
        report_event(session->tag, "servidor detenido en %s", step.c_str());
        session->outcome = "servidor detenido";
        end_without_close(session, "\n\a\aEl servidor se esta deteniendo; la entrega no se ha "
                                   "completado. Vuelva a intentarlo mas tarde.\n");
    } else {
        report_event(session->tag, "conexion perdida en %s", step.c_str());
        session->outcome = "conexion perdida";
        close(session->connection);
    }
    return -1;
}

// Returns the welcome text, which names the files that will be asked for.
static std::string welcome_text(const ServerOptions& options) {
    std::string text = "\n*** Servidor de entregas de Ondrevia ***\n"
                       "Esta entrega consta de " +
                       std::to_string(options.files.size()) + " fichero(s):";
    for (const char* file : options.files)
        text += std::string(" ") + file;
    return text + "\nSe recogeran de la carpeta desde la que ha arrancado el cliente.\n\n";
}

// Asks for the identifier into identifier (LINE_BUFFER_SIZE bytes) and checks that it may name a
// folder. Returns 0, or -1 after the session has ended.
static int take_identifier(Session* session, char* identifier) {
    int length = 0;
    Exchange got =
        receive_answer(*session, OP_IDENTIFIER, identifier, LINE_BUFFER_SIZE - 1, &length);
    if (got == Exchange::FAILED)
        return end_failed(session, "el identificador");
    std::string refusal = format_text("Identificador no valido: use solo letras y cifras (%d como "
                                      "mucho).",
                                      IDENTIFIER_MAX);
    if (got == Exchange::BAD)
        return refuse(session, "identificador rechazado: respuesta no valida", refusal);
    identifier[length] = '\0';
    if (!valid_identifier(identifier, length)) {
        std::string what = "identificador rechazado: \"" +
                           printable(identifier, static_cast<size_t>(length)) + "\"";
        return refuse(session, what.c_str(), refusal);
    }
    session->tag.identifier = identifier;
    report_event(session->tag, "identificador aceptado");
    return 0;
}

// Sets the identifier's password the first time it is seen, and checks it afterwards.
// Returns 0, or -1 after the session has ended.
static int authenticate(Session* session, const char* identifier) {
    const ServerOptions& options = session->options;
    bool known = password_known(options.folder, identifier);
    if (!known && say(*session, format_text("Es la primera vez que entrega con el "
                                            "identificador %s.\n",
                                            identifier)) < 0)
        return end_failed(session, "el aviso de password nuevo");
    char password[PASSWORD_MAX];
    int length = 0;
    Exchange got = receive_answer(*session, known ? OP_PASSWORD : OP_SET_PASSWORD, password,
                                  sizeof password, &length);
    // A NUL byte would end the password early for the hash: such a password is refused.
    bool usable = got == Exchange::DONE && length > 0 &&
                  memchr(password, '\0', static_cast<size_t>(length)) == nullptr;
    int status = 0;
    if (usable && known)
        status = password_matches(options.folder, identifier, password, length);
    else if (usable)
        status = set_password(options.folder, identifier, password, length) == 0 ? 1 : -1;
    explicit_bzero(password, sizeof password);

    if (got == Exchange::FAILED)
        return end_failed(session, "el password");
    if (!usable)
        return refuse(session, "password rechazado: respuesta no valida", "Password no valido.");
    if (status < 0) {
        std::string what = std::string("error del servidor: no se pudo ") +
                           (known ? "comprobar" : "guardar") + " el password";
        return refuse(session, what.c_str(), "Error del servidor con el password.");
    }
    if (status == 0)
        return refuse(session, "password incorrecto", "Password incorrecto.");
    report_event(session->tag, known ? "password correcto" : "password nuevo guardado");
    if (say(*session, known
                          ? "Password correcto.\n"
                          : "Password establecido. Lo necesitara en las proximas entregas.\n") < 0)
        return end_failed(session, "el aviso de password");
    return 0;
}

// Asks for every requested file and stores it in folder, adding it to stored. Returns 0, or -1
// after the session has ended.
static int collect_files(Session* session, const std::string& folder,
                         std::vector<StoredFile>* stored) {
    for (const char* requested : session->options.files) {
        std::string step = std::string("el fichero ") + requested;
        std::string name = stored_name(requested);
        if (say(*session, format_text("Recogiendo el fichero %s ... ", requested)) < 0)
            return end_failed(session, step);
        const char* failure = nullptr;
        int64_t size = receive_upload(session->connection, requested, folder, name, &failure);
        if (size < 0) {
            if (expired_limit() != Limit::NONE || stop_requested())
                return end_failed(session, step);
            std::string what = std::string(requested) + ": no guardado (" + failure + ")";
            return refuse(session, what.c_str(),
                          format_text("El fichero %s no ha llegado completo. La entrega queda "
                                      "incompleta.",
                                      requested));
        }
        report_event(session->tag, "%s: %lld bytes guardados en %s/%s", requested,
                     static_cast<long long>(size), folder.c_str(), name.c_str());
        stored->push_back({name, size});
        if (say(*session, format_text("recibido (%lld bytes).\n", static_cast<long long>(size))) <
            0)
            return end_failed(session, step);
    }
    return 0;
}

// Asks for a free comment line into comment, shown safely; it stays empty when the client sent
// none (an empty line, or the end of its input). Returns 0, or -1 after the session has ended.
static int take_comment(Session* session, std::string* comment) {
    if (say(*session, "\nPuede dejar un comentario para el profesor "
                      "(una linea; ENTER si no quiere): ") < 0)
        return end_failed(session, "el comentario");
    char line[LINE_BUFFER_SIZE];
    begin_wait();
    int length = request_line(session->connection, line, sizeof line);
    if (length < 0 && (expired_limit() != Limit::NONE || stop_requested()))
        return end_failed(session, "el comentario");
    if (length > 0)
        *comment = printable(line, static_cast<size_t>(length));
    if (comment->empty())
        report_event(session->tag, "sin comentario");
    else
        report_event(session->tag, "comentario: \"%s\"", comment->c_str());
    return 0;
}

// Returns the receipt of the submission: identifier, time, files stored and comment.
static std::string receipt_text(const char* identifier, const std::vector<StoredFile>& stored,
                                const std::string& comment) {
    char when[64];
    time_t now = time(nullptr);
    struct tm local {};
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", localtime_r(&now, &local));
    std::string text = "------------- JUSTIFICANTE DE ENTREGA -------------\n";
    text += format_text("Identificador: %s\nFecha: %s\nFicheros recibidos:\n", identifier, when);
    for (const StoredFile& file : stored)
        text += format_text("  %s (%lld bytes)\n", file.name.c_str(),
                            static_cast<long long>(file.size));
    text += "Comentario: " + (comment.empty() ? std::string("(ninguno)") : comment) + "\n";
    return text + "---------------------------------------------------\n";
}

// Offers to keep the receipt in a file: the client's redirection, the receipt, the return to
// the screen. Returns 0, or -1 after the session has ended.
static int offer_receipt(Session* session, const std::string& receipt) {
    if (say(*session, "\nPuede guardar un justificante de esta entrega en un fichero.\n") < 0 ||
        send_command(*session, OP_REDIRECT_OUTPUT) < 0 || say(*session, receipt) < 0 ||
        send_command(*session, OP_RESTORE_OUTPUT) < 0)
        return end_failed(session, "el justificante");
    return 0;
}

// Leads the dialogue from the welcome to the close. Returns 0 when the submission is complete
// and the close command has been sent, or -1 after the session has ended otherwise.
static int lead_submission(Session* session) {
    if (say(*session, welcome_text(session->options)) < 0)
        return end_failed(session, "la bienvenida");
    char identifier[LINE_BUFFER_SIZE];
    if (take_identifier(session, identifier) < 0 || authenticate(session, identifier) < 0)
        return -1;
    std::string folder = std::string(session->options.folder) + "/" + identifier;
    if (make_folder(folder) < 0)
        return refuse(session, "error del servidor: no se pudo crear la carpeta",
                      "El servidor no puede guardar la entrega.");
    std::vector<StoredFile> stored;
    if (collect_files(session, folder, &stored) < 0)
        return -1;
    std::string comment;
    if (take_comment(session, &comment) < 0 ||
        offer_receipt(session, receipt_text(identifier, stored, comment)) < 0)
        return -1;
    if (say(*session, "\nEntrega registrada. Hasta la proxima.\n") < 0)
        return end_failed(session, "el cierre");
    send_close(session->connection);
    report_event(session->tag, "entrega completa: %zu fichero(s)", stored.size());
    session->outcome = "entregada";
    return 0;
}

void run_submission(int connection, const ServerOptions& options, int number) {
    Session session{connection, options, {number, peer_name(connection), ""}};
    // Every wait for the client is bounded: the descriptor never blocks, the clock decides.
    fcntl(connection, F_SETFL, fcntl(connection, F_GETFL) | O_NONBLOCK);
    start_session_clock(options, connection);
    report_event(session.tag, "conectado");
    lead_submission(&session);
    report_event(session.tag, "fin de la sesion: %s, tras %.1f s", session.outcome,
                 session_elapsed());
}
