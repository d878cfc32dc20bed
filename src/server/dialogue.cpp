#include "server/dialogue.h"

#include "server/passwords.h"
#include "server/storage.h"
#include "server/uploads.h"
#include "protocol/framing.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

// One file stored during the session.
struct StoredFile {
    std::string name;
    int64_t size;
};

// Writes one line about the session to standard error.
__attribute__((format(printf, 2, 3))) static void report(int session, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    fprintf(stderr, "[sesion %d] ", session);
    vfprintf(stderr, format, arguments);
    fputc('\n', stderr);
    va_end(arguments);
}

// Returns the text that format makes of the arguments.
__attribute__((format(printf, 1, 2))) static std::string format_text(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    char text[LINE_BUFFER_SIZE];
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

// Returns the length bytes of text with every control character, and the backslash, written as
// \xNN, so that text from the wire cannot play with a terminal; other bytes (the letters of
// UTF-8 text among them) stay as they are.
static std::string printable(const char* text, size_t length) {
    std::string shown;
    for (size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= ' ' && c != 0x7f && c != '\\')
            shown += static_cast<char>(c);
        else
            shown += format_text("\\x%02x", c);
    }
    return shown;
}

// Shows text to the user. Returns 0, or -1 when it cannot be sent.
static int send_text(int connection, const std::string& text) {
    MessageHeader header = make_header(OP_DATA, static_cast<int32_t>(text.size()));
    return send_message(connection, header, text.data(), text.size()) < 0 ? -1 : 0;
}

// Sends a command that carries no length. Returns 0, or -1 when it cannot be sent.
static int send_command(int connection, unsigned char opcode) {
    return send_header(connection, make_header(opcode, 0)) < 0 ? -1 : 0;
}

// Ends the session after showing text, if the connection still takes it.
static void end_session(int connection, const std::string& text) {
    send_text(connection, text);
    send_close(connection);
}

// Sends the command opcode and receives the client's answer, of the same opcode and at most
// capacity bytes, into buffer. Returns the answer's length, or -1 when the exchange fails or the
// answer is of another kind or size.
static int receive_answer(int connection, unsigned char opcode, char* buffer, size_t capacity) {
    MessageHeader header{};
    if (send_command(connection, opcode) < 0 || receive_header(connection, &header) < 0)
        return -1;
    if (header_opcode(header) != opcode)
        return -1;
    return receive_payload(connection, header, buffer, capacity);
}

// Returns the welcome text, which names the files that will be asked for.
static std::string welcome_text(const ServerOptions& options) {
    std::string text = "\n*** Servidor de practicas de Ondrevia ***\n"
                       "Esta entrega consta de " +
                       std::to_string(options.files.size()) + " fichero(s):";
    for (const char* file : options.files)
        text += std::string(" ") + file;
    return text + "\nSe recogeran de la carpeta desde la que ha arrancado el cliente.\n\n";
}

// Asks for the identifier into identifier (LINE_BUFFER_SIZE bytes) and checks that it may name a
// folder. Returns 0, or -1 after the session has ended.
static int take_identifier(int connection, int session, char* identifier) {
    int length = receive_answer(connection, OP_IDENTIFIER, identifier, LINE_BUFFER_SIZE - 1);
    if (length < 0) {
        report(session, "no llego un identificador");
        close(connection);
        return -1;
    }
    identifier[length] = '\0';
    if (!valid_identifier(identifier, length)) {
        report(session, "identificador rechazado: \"%s\"", printable(identifier, length).c_str());
        end_session(connection, format_text("\a\aIdentificador no valido: use solo letras y cifras "
                                            "(%d como mucho).\nSe cierra la conexion.\n",
                                            IDENTIFIER_MAX));
        return -1;
    }
    report(session, "identificador %s", identifier);
    return 0;
}

// Sets the identifier's password the first time it is seen, and checks it afterwards.
// Returns 0, or -1 after the session has ended.
static int authenticate(int connection, const ServerOptions& options, const char* identifier,
                        int session) {
    bool known = password_known(options.folder, identifier);
    if (!known && send_text(connection, format_text("Es la primera vez que entrega con el "
                                                    "identificador %s.\n",
                                                    identifier)) < 0) {
        close(connection);
        return -1;
    }
    char password[PASSWORD_MAX];
    int length = receive_answer(connection, known ? OP_PASSWORD : OP_SET_PASSWORD, password,
                                sizeof password);
    // A NUL byte would end the password early for the hash: such a password is refused.
    bool usable = length > 0 && memchr(password, '\0', static_cast<size_t>(length)) == nullptr;
    int status = 0;
    if (usable && known)
        status = password_matches(options.folder, identifier, password, length);
    else if (usable)
        status = set_password(options.folder, identifier, password, length) == 0 ? 1 : -1;
    explicit_bzero(password, sizeof password);

    if (!usable) {
        report(session, "no llego un password valido");
        end_session(connection, "\a\aPassword no valido. Se cierra la conexion.\n");
        return -1;
    }
    if (status < 0) {
        report(session, "no se pudo %s el password", known ? "comprobar" : "guardar");
        end_session(connection, "\a\aError del servidor con el password. Se cierra la conexion.\n");
        return -1;
    }
    if (status == 0) {
        report(session, "password incorrecto");
        end_session(connection, "\a\aPassword incorrecto. Se cierra la conexion.\n");
        return -1;
    }
    report(session, known ? "password correcto" : "password nuevo guardado");
    if (send_text(connection, known ? "Password correcto.\n"
                                    : "Password establecido. Lo necesitara en las proximas "
                                      "entregas.\n") < 0) {
        close(connection);
        return -1;
    }
    return 0;
}

// Asks for every requested file and stores it in folder, adding it to stored. Returns 0, or -1
// after the session has ended.
static int collect_files(int connection, const ServerOptions& options, const std::string& folder,
                         int session, std::vector<StoredFile>* stored) {
    for (const char* requested : options.files) {
        std::string name = stored_name(requested);
        const char* failure = "no se pudo enviar el aviso";
        int64_t size = -1;
        if (send_text(connection, format_text("Recogiendo el fichero %s ... ", requested)) == 0)
            size = receive_upload(connection, requested, folder, name, &failure);
        if (size < 0) {
            report(session, "%s: no guardado (%s)", requested, failure);
            end_session(connection, format_text("\n\a\aEl fichero %s no ha llegado completo. La "
                                                "entrega queda incompleta.\n",
                                                requested));
            return -1;
        }
        report(session, "%s: %lld bytes guardados en %s/%s", requested,
               static_cast<long long>(size), folder.c_str(), name.c_str());
        stored->push_back({name, size});
        if (send_text(connection,
                      format_text("recibido (%lld bytes).\n", static_cast<long long>(size))) < 0) {
            close(connection);
            return -1;
        }
    }
    return 0;
}

// Asks for a free comment line. Returns it, shown safely, or an empty text when the client
// sent none (an empty line, or the end of its input).
static std::string take_comment(int connection, int session) {
    std::string comment;
    if (send_text(connection, "\nPuede dejar un comentario para el profesor "
                              "(una linea; ENTER si no quiere): ") == 0) {
        char line[LINE_BUFFER_SIZE];
        int length = request_line(connection, line, sizeof line);
        if (length > 0)
            comment = printable(line, static_cast<size_t>(length));
    }
    if (comment.empty())
        report(session, "sin comentario");
    else
        report(session, "comentario: \"%s\"", comment.c_str());
    return comment;
}

// Returns the receipt of the submission: identifier, time, files stored and comment.
static std::string receipt_text(const char* identifier, const std::vector<StoredFile>& stored,
                                const std::string& comment) {
    char when[64];
    time_t now = time(nullptr);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", localtime(&now));
    std::string text = "------------- JUSTIFICANTE DE ENTREGA -------------\n";
    text += format_text("Identificador: %s\nFecha: %s\nFicheros recibidos:\n", identifier, when);
    for (const StoredFile& file : stored)
        text += format_text("  %s (%lld bytes)\n", file.name.c_str(),
                            static_cast<long long>(file.size));
    text += "Comentario: " + (comment.empty() ? std::string("(ninguno)") : comment) + "\n";
    return text + "---------------------------------------------------\n";
}

// Offers to keep the receipt in a file: the client's redirection, the receipt, the return to
// the screen. Returns 0, or -1 when a command cannot be sent.
static int offer_receipt(int connection, const std::string& receipt) {
    if (send_text(connection, "\nPuede guardar un justificante de esta entrega en un fichero.\n") <
            0 ||
        send_command(connection, OP_REDIRECT_OUTPUT) < 0 || send_text(connection, receipt) < 0 ||
        send_command(connection, OP_RESTORE_OUTPUT) < 0)
        return -1;
    return 0;
}

void run_submission(int connection, const ServerOptions& options, int session) {
    report(session, "conexion aceptada");
    char identifier[LINE_BUFFER_SIZE];
    if (send_text(connection, welcome_text(options)) < 0) {
        report(session, "no se pudo enviar la bienvenida");
        close(connection);
        return;
    }
    if (take_identifier(connection, session, identifier) < 0 ||
        authenticate(connection, options, identifier, session) < 0)
        return;
    std::string folder = std::string(options.folder) + "/" + identifier;
    if (make_folder(folder) < 0) {
        end_session(connection, "\a\aEl servidor no puede guardar la entrega. Se cierra la "
                                "conexion.\n");
        return;
    }
    std::vector<StoredFile> stored;
    if (collect_files(connection, options, folder, session, &stored) < 0)
        return;
    std::string comment = take_comment(connection, session);
    if (offer_receipt(connection, receipt_text(identifier, stored, comment)) < 0) {
        report(session, "no se pudo ofrecer el justificante");
        close(connection);
        return;
    }
    end_session(connection, "\nEntrega registrada. Hasta la proxima.\n");
    report(session, "entrega completa: %zu fichero(s)", stored.size());
}
