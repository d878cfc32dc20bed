#include "server/conversation/dialogue.h"

#include "protocol/framing.h"
#include "protocol/io.h"
#include "server/conversation/keeper_link.h"
#include "server/conversation/limits.h"
#include "server/conversation/password_hash.h"
#include "server/conversation/uploads.h"
#include "server/local_time.h"
#include "server/printable.h"
#include "server/report.h"
#include "server/store/manifest.h"
#include "server/store/storage.h"

#include <algorithm>
#include <cerrno>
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
// still reads (and throws away) beyond the rest of an upload in progress, so that bytes the
// client sent meanwhile cannot reset the connection before the text reaches it.
constexpr size_t FAREWELL_DRAIN_MAX = 64 * 1024;

// What the student is told when the storage's disk is down to the free space the server keeps.
constexpr const char* NO_SPACE_TEXT = "El servidor no tiene espacio libre para mas entregas "
                                      "ahora. No se ha guardado nada; intentelo mas tarde.";

// The fewest bytes a new password may have; the client sends PASSWORD_MAX at most.
constexpr int PASSWORD_MIN = 6;
// How many times a new password that is too short is asked for.
constexpr int NEW_PASSWORD_TRIES = 3;

// What the student is told before the password is asked for where codes are required: the
// same for every identifier, whatever it has.
constexpr const char* SIGN_IN_TEXT = "Teclee su password. Si es su primera entrega, o si el "
                                     "profesor le ha dado un codigo de alta nuevo, teclee ese "
                                     "codigo.\n";
// What the student is told of a wrong password where codes are required: the same for an
// identifier off the roster and one that has nothing to sign in with.
constexpr const char* UNIFORM_WRONG_TEXT = "Identificador o password incorrecto.";

// One session: its waits for the client on its connection, its options, its channel to the
// keeper and the writer of the files the keeper makes for it, and whom its report lines are
// about.
struct Session {
    SessionWaits waits;
    const ServerOptions& options;
    int channel;
    FileWriter& writer;
    SessionTag tag;
    const char* outcome = "conexion perdida"; // how it ended, for its last report line
    bool known = false;                       // the identifier has a password
    std::string setting;                      // its setting, to hash the password with
    Deadlines dates;                          // the identifier's own dates, or the course's
    bool extended = false;                    // its dates are its own
    bool code_reset = false;                  // its enrolment code replaced a password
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

// Shows text to the user, within a wait of its own. Returns 0, or -1 when it cannot be sent.
static int say(Session* session, const std::string& text) {
    begin_wait(&session->waits);
    if (send_payload(session->waits.peer, OP_DATA, text) == 0)
        return 0;
    note_failed_wait(&session->waits);
    return -1;
}

// Sends a command that carries no length, within a wait of its own. Returns 0, or -1 when it
// cannot be sent.
static int send_command(Session* session, unsigned char opcode) {
    begin_wait(&session->waits);
    if (send_command(session->waits.peer, opcode) == 0)
        return 0;
    note_failed_wait(&session->waits);
    return -1;
}

// Asks question and receives the client's answer, at most capacity bytes, into buffer; all
// within one wait. Returns what the answer was.
static Answer ask(Session* session, unsigned char question, AnswerOpcode allowed, char* buffer,
                  size_t capacity) {
    begin_wait(&session->waits);
    Answer answer = ask(session->waits.peer, question, allowed, buffer, capacity);
    if (answer.kind == AnswerKind::FAILED)
        note_failed_wait(&session->waits);
    return answer;
}

// Says text (when there is one) as the session's last words and closes the connection without
// the close command, so that the client ends with a failure. The text has a short wait of its
// own, whatever limit has expired and after a stop; then what the client still sends is read
// away within that wait, up to the rest of the largest upload and FAREWELL_DRAIN_MAX beyond.
static void end_without_close(Session* session, const std::string& text) {
    const Peer& peer = session->waits.peer;
    begin_farewell(&session->waits);
    if (!text.empty() && send_payload(peer, OP_DATA, text) == 0) {
        shutdown(peer.fd, SHUT_WR);
        // An upload that a stop broke off is still coming: at most -m bytes (an announced size
        // fits 32 bits), in blocks with their headers, that the client sends before it reads.
        int64_t upload_most =
            session->options.file_max < INT32_MAX ? session->options.file_max : INT32_MAX;
        int64_t blocks = (upload_most + DATA_BLOCK_SIZE - 1) / DATA_BLOCK_SIZE;
        size_t most = FAREWELL_DRAIN_MAX + static_cast<size_t>(upload_most + blocks * HEADER_SIZE);
        char discard[DATA_BLOCK_SIZE];
        for (size_t drained = 0; drained < most;) {
            ssize_t got = read_some(peer, discard, sizeof discard);
            if (got <= 0)
                break;
            drained += static_cast<size_t>(got);
        }
    }
    close(peer.fd);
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
    Limit limit = expired_limit(session->waits);
    if (limit != Limit::NONE) {
        char letter = ' ';
        std::string seconds = seconds_text(limit_duration(session->waits, limit, &letter));
        const char* reported = limit == Limit::SESSION  ? "de la sesion"
                               : limit == Limit::SIGNIN ? "para identificarse"
                                                        : "de cada respuesta";
        const char* told = limit == Limit::SESSION ? "una sesion dura"
                           : limit == Limit::SIGNIN
                               ? "el servidor espera el identificador y el password"
                               : "el servidor espera cada respuesta";
        report_event(session->tag, "tiempo agotado en %s: limite %s (-%c %s s)", step.c_str(),
                     reported, letter, seconds.c_str());
        session->outcome = "tiempo agotado";
        end_without_close(session,
                          format_text("\n\a\aTiempo agotado: %s como mucho %s segundos. La "
                                      "entrega no se ha completado; vuelva a empezar.\n",
                                      told, seconds.c_str()));
    } else if (stop_requested()) {
        report_event(session->tag, "servidor detenido en %s", step.c_str());
        session->outcome = "servidor detenido";
        end_without_close(session, "\n\a\aEl servidor se esta deteniendo; la entrega no se ha "
                                   "completado. Vuelva a intentarlo mas tarde.\n");
    } else {
        report_event(session->tag, "conexion perdida en %s", step.c_str());
        session->outcome = "conexion perdida";
        close(session->waits.peer.fd);
    }
    return -1;
}

// Returns the text that says until when late hand-ins are accepted after dates' due date (with a
// newline), or an empty text when they are not.
static std::string late_window_text(const Deadlines& dates) {
    if (dates.cutoff <= dates.due)
        return "";
    return "Se admiten entregas fuera de plazo hasta el " + iso_time(dates.cutoff) +
           "; quedan marcadas como fuera de plazo.\n";
}

// Returns the welcome text, which names the assignment, the files that will be asked for and the
// course's dates.
static std::string welcome_text(const ServerOptions& options) {
    std::string text = "\n*** Servidor de entregas de Ondrevia ***\n";
    if (!options.title.empty())
        text += "Practica: " + options.title + "\n";
    text += "Esta entrega consta de " + std::to_string(options.files.size()) + " fichero(s):";
    for (const char* file : options.files)
        text += std::string(" ") + file;
    text += "\nSe recogeran de la carpeta desde la que ha arrancado el cliente.\n";
    const Deadlines& course = options.course;
    if (course.due > 0)
        text += std::string(time(nullptr) > course.due ? "El plazo de entrega termino el "
                                                       : "El plazo de entrega termina el ") +
                iso_time(course.due) + ".\n" + late_window_text(course);
    return text + "\n";
}

// Returns the text that tells a student that nothing more is accepted after cutoff.
static std::string closed_text(time_t cutoff) {
    return format_text("El plazo de entrega termino el %s. No se admiten mas entregas.",
                       iso_time(cutoff).c_str());
}

// Returns the report's words for a refused identifier: its length and the first byte that is
// not a letter or a digit, never its bytes, which may be a password typed at the wrong prompt.
static std::string refused_identifier(const char* identifier, int length) {
    if (length == 0)
        return "identificador rechazado: vacio";
    if (length > IDENTIFIER_MAX)
        return format_text("identificador rechazado: %d bytes, mas de %d", length, IDENTIFIER_MAX);
    int wrong = 1;
    while (wrong < length && valid_identifier(identifier, wrong))
        ++wrong;
    return format_text("identificador rechazado: %d bytes, el %d no es letra ni cifra", length,
                       wrong);
}

// Asks for the identifier into identifier (LINE_BUFFER_SIZE bytes) and checks that it may name a
// folder. Returns 0, or -1 after the session has ended.
static int take_identifier(Session* session, char* identifier) {
    Answer got = ask(session, OP_IDENTIFIER, AnswerOpcode::SAME, identifier, LINE_BUFFER_SIZE - 1);
    if (got.kind == AnswerKind::FAILED)
        return end_failed(session, "el identificador");
    std::string refusal = format_text("Identificador no valido: use solo letras y cifras (%d como "
                                      "mucho).",
                                      IDENTIFIER_MAX);
    if (got.kind != AnswerKind::LINE)
        return refuse(session, "identificador rechazado: respuesta no valida", refusal);
    int length = got.length;
    identifier[length] = '\0';
    if (!valid_identifier(identifier, length))
        return refuse(session, refused_identifier(identifier, length).c_str(), refusal);
    session->tag.identifier = identifier;
    Identified identified;
    Reply known = keeper_identify(session->channel, identifier, &identified);
    if (known == Reply::NOT_LISTED)
        return refuse(session, "identificador fuera de la lista del curso",
                      format_text("Identificador no registrado en el curso: %s. Compruebe que lo "
                                  "ha escrito bien.",
                                  identifier));
    if (known == Reply::CLOSED)
        return refuse(session, "rechazada: su plazo ha terminado",
                      closed_text(identified.dates.cutoff));
    if (known == Reply::NO_SPACE)
        return refuse(session, "identificador nuevo rechazado: sin espacio libre", NO_SPACE_TEXT);
    if (known == Reply::TOO_MANY_NEW)
        return refuse(session, "identificador nuevo rechazado: demasiados desde su direccion",
                      "Hay demasiados identificadores nuevos desde su direccion; intentelo mas "
                      "tarde.");
    if (known == Reply::FAILED) {
        std::string what =
            std::string("error del servidor: no se pudo comprobar el password: ") + strerror(errno);
        return refuse(session, what.c_str(), "Error del servidor con el password.");
    }
    session->known = known == Reply::KNOWN;
    session->setting = identified.setting;
    session->dates = identified.dates;
    session->extended = identified.extended;
    // As stored: the roster's spelling of what the student typed.
    snprintf(identifier, LINE_BUFFER_SIZE, "%s", identified.identifier.c_str());
    session->tag.identifier = identifier;
    report_event(session->tag, "identificador aceptado%s",
                 session->extended ? " (con prorroga)" : "");
    return 0;
}

// Tells the student the dates of their own (an extension) and, inside the late window, that the
// hand-in will be marked late and by how much, before any file is asked for. Returns 0, or -1
// after the session has ended.
static int tell_dates(Session* session) {
    const Deadlines& dates = session->dates;
    std::string text;
    if (session->extended)
        text = "Tiene una prorroga: su plazo de entrega termina el " + iso_time(dates.due) + ".\n" +
               late_window_text(dates);
    auto late = static_cast<long long>(minutes_late(dates.due, time(nullptr)));
    if (late > 0) {
        report_event(session->tag, "fuera de plazo: %lld minuto(s) tras el plazo", late);
        text += format_text("\a\aENTREGA FUERA DE PLAZO: el plazo termino el %s, hace %lld "
                            "minuto(s). Se admite hasta el %s y quedara marcada como fuera de "
                            "plazo.\n",
                            iso_time(dates.due).c_str(), late, iso_time(dates.cutoff).c_str());
    }
    if (!text.empty() && say(session, text) < 0)
        return end_failed(session, "el aviso del plazo");
    return 0;
}

// How a password answer was judged.
enum class PasswordCheck {
    ACCEPTED,   // it matches the identifier's password
    REGISTERED, // it is now the identifier's new password
    TAKEN,      // another session registered a different one first, which counts
    CODE,       // it was the identifier's enrolment code: a new password is to be set
    WRONG,      // it does not match
    SHORT,      // a new password with fewer than PASSWORD_MIN bytes
    UNUSABLE,   // an answer arrived that holds no usable password
    NO_SPACE,   // the disk is down to the free space it keeps: nothing new is registered
    FAILED,     // the hash could not be read, made or stored
    NO_ANSWER,  // no answer: the connection ended, a limit expired or the server is stopping
};

// Judges the length bytes of password, registering its hash as the identifier's first password
// when register_it is set.
static PasswordCheck judge_password(Session* session, const char* password, size_t length,
                                    bool register_it) {
    if (register_it) {
        std::string hash = new_password_hash(password, length);
        if (hash.empty())
            return PasswordCheck::FAILED;
        Reply registered = keeper_register_password(session->channel, hash, &session->setting);
        if (registered == Reply::DONE)
            return PasswordCheck::REGISTERED;
        if (registered == Reply::NO_SPACE)
            return PasswordCheck::NO_SPACE;
        if (registered != Reply::TAKEN)
            return PasswordCheck::FAILED;
        session->known = true;
    }
    // Also after another session's registration came first: the same password counts.
    std::string hash = hash_password(password, length, session->setting);
    if (hash.empty())
        return PasswordCheck::FAILED;
    Reply checked = keeper_check_password(session->channel, hash, session->waits.peer.cancel,
                                          &session->code_reset);
    if (checked == Reply::FAILED && errno == ECANCELED) {
        // The keeper holds the check for a pause and reads no request: the channel's end ends
        // it.
        keeper_leave(session->channel);
        return PasswordCheck::NO_ANSWER;
    }
    if (checked == Reply::DONE)
        return PasswordCheck::ACCEPTED;
    if (checked == Reply::CODE_ACCEPTED && !register_it)
        return PasswordCheck::CODE;
    if (checked != Reply::WRONG)
        return PasswordCheck::FAILED;
    return register_it ? PasswordCheck::TAKEN : PasswordCheck::WRONG;
}

// Asks for the password with opcode (OP_SET_PASSWORD registers it) and judges the answer.
static PasswordCheck take_password(Session* session, unsigned char opcode) {
    char password[PASSWORD_MAX];
    Answer got = ask(session, opcode, AnswerOpcode::SAME, password, sizeof password);
    // A NUL byte would end the password early for the hash: such a password is refused.
    if (got.kind != AnswerKind::LINE || got.length <= 0 ||
        memchr(password, '\0', static_cast<size_t>(got.length)) != nullptr) {
        explicit_bzero(password, sizeof password);
        return got.kind == AnswerKind::FAILED ? PasswordCheck::NO_ANSWER : PasswordCheck::UNUSABLE;
    }
    if (opcode == OP_SET_PASSWORD && got.length < PASSWORD_MIN) {
        explicit_bzero(password, sizeof password);
        return PasswordCheck::SHORT;
    }
    PasswordCheck check = judge_password(session, password, static_cast<size_t>(got.length),
                                         opcode == OP_SET_PASSWORD);
    explicit_bzero(password, sizeof password);
    return check;
}

// Tells the rules of a new password and asks for one, again while it is too short, up to
// NEW_PASSWORD_TRIES times. Returns how the last answer was judged (NO_ANSWER when a text could
// not be sent).
static PasswordCheck take_new_password(Session* session) {
    if (say(session, format_text("El password debe tener al menos %d caracteres; solo cuentan "
                                 "los %d primeros.\n",
                                 PASSWORD_MIN, PASSWORD_MAX)) < 0)
        return PasswordCheck::NO_ANSWER;
    PasswordCheck check = take_password(session, OP_SET_PASSWORD);
    for (int tries = 1; check == PasswordCheck::SHORT && tries < NEW_PASSWORD_TRIES; ++tries) {
        report_event(session->tag, "password nuevo rechazado: menos de %d caracteres",
                     PASSWORD_MIN);
        if (say(session, format_text("\a\aPassword demasiado corto: debe tener al menos %d "
                                     "caracteres. Pruebe otra vez.\n",
                                     PASSWORD_MIN)) < 0)
            return PasswordCheck::NO_ANSWER;
        check = take_password(session, OP_SET_PASSWORD);
    }
    return check;
}

// Returns the text that tells the student that the enrolment code was right and why a new
// password is to be set.
static std::string code_accepted_text(const Session& session, const char* identifier) {
    if (session.code_reset)
        return format_text("Codigo de alta correcto. El profesor ha reiniciado el password de %s: "
                           "el anterior ya no vale. Elija uno nuevo.\n",
                           identifier);
    return format_text("Codigo de alta correcto: es la primera vez que entrega con el "
                       "identificador %s. Elija su password.\n",
                       identifier);
}

// Asks for the password (where codes are required, the same words for every identifier), or
// for a first one; an enrolment code that matches is followed by a new password. Returns how
// the answer was judged.
static PasswordCheck sign_in(Session* session, const char* identifier) {
    if (!session->known) {
        if (say(session, format_text("Es la primera vez que entrega con el identificador %s.\n",
                                     identifier)) < 0)
            return PasswordCheck::NO_ANSWER;
        return take_new_password(session);
    }
    if (session->options.codes_asked && say(session, SIGN_IN_TEXT) < 0)
        return PasswordCheck::NO_ANSWER;
    PasswordCheck check = take_password(session, OP_PASSWORD);
    if (check != PasswordCheck::CODE)
        return check;
    session->known = false;
    if (say(session, code_accepted_text(*session, identifier)) < 0)
        return PasswordCheck::NO_ANSWER;
    return take_new_password(session);
}

// Sets the identifier's password the first time it is seen (by its enrolment code where codes
// are required), and checks it afterwards. When another session registers the identifier's
// password at the same moment, that one counts: the student is told so and asked for it.
// Returns 0, or -1 after the session has ended.
static int authenticate(Session* session, const char* identifier) {
    PasswordCheck check = sign_in(session, identifier);
    bool known = session->known;
    if (check == PasswordCheck::TAKEN) {
        report_event(session->tag, "otra sesion registro antes el password; se pide ese");
        if (say(session, format_text("\a\aOtra sesion acaba de establecer el password de %s; "
                                     "vale ese password, no el que ha tecleado.\n",
                                     identifier)) < 0)
            return end_failed(session, "el aviso de password ya establecido");
        known = true;
        check = take_password(session, OP_PASSWORD);
    }
    switch (check) {
    case PasswordCheck::NO_ANSWER:
        return end_failed(session, "el password");
    case PasswordCheck::UNUSABLE:
        return refuse(session, "password rechazado: respuesta no valida", "Password no valido.");
    case PasswordCheck::NO_SPACE:
        return refuse(session, "password nuevo no guardado: sin espacio libre", NO_SPACE_TEXT);
    case PasswordCheck::FAILED: {
        std::string what = std::string("error del servidor: no se pudo ") +
                           (known ? "comprobar" : "guardar") + " el password";
        return refuse(session, what.c_str(), "Error del servidor con el password.");
    }
    case PasswordCheck::SHORT:
        return refuse(
            session,
            format_text("password nuevo rechazado: menos de %d caracteres", PASSWORD_MIN).c_str(),
            "Password demasiado corto.");
    case PasswordCheck::WRONG:
        return refuse(session, "password incorrecto",
                      session->options.codes_asked ? UNIFORM_WRONG_TEXT : "Password incorrecto.");
    default:
        break;
    }
    note_signed_in(&session->waits);
    session->tag.signed_in = true;
    bool registered = check == PasswordCheck::REGISTERED;
    report_event(session->tag, registered ? "password nuevo guardado" : "password correcto");
    if (say(session, registered ? "Password establecido. Lo necesitara en las proximas entregas.\n"
                                : "Password correcto.\n") < 0)
        return end_failed(session, "el aviso de password");
    return 0;
}

// Returns what the student is told when the upload of requested ended as result.
static std::string refusal_text(UploadResult result, const char* requested,
                                const ServerOptions& options) {
    switch (result) {
    case UploadResult::TOO_LARGE:
        return format_text("El fichero %s es mayor de lo que admite el servidor (%lld bytes como "
                           "mucho). La entrega no se ha guardado.",
                           requested, static_cast<long long>(options.file_max));
    case UploadResult::OVER_QUOTA:
        return format_text("El fichero %s no cabe en el espacio de su identificador (%lld bytes "
                           "en todas sus versiones). La entrega no se ha guardado.",
                           requested, static_cast<long long>(options.quota));
    case UploadResult::NO_SPACE:
        return format_text("El servidor no tiene espacio libre para el fichero %s. La entrega no "
                           "se ha guardado; intentelo mas tarde.",
                           requested);
    case UploadResult::NOT_WRITTEN:
        return format_text("El servidor no ha podido guardar el fichero %s. La entrega no se ha "
                           "guardado; intentelo mas tarde.",
                           requested);
    default:
        return format_text("El fichero %s no ha llegado completo. La entrega no se ha guardado.",
                           requested);
    }
}

// Asks for every requested file and receives it into the staging folder, whose versions kept
// beside a new one hold held bytes, adding it to files. Returns 0, or -1 after the staging folder
// has been removed and the session has ended.
static int collect_files(Session* session, int64_t held, std::vector<VersionFile>* files) {
    const ServerOptions& options = session->options;
    for (size_t index = 0; index < options.files.size(); ++index) {
        const char* requested = options.files[index];
        std::string step = std::string("el fichero ") + requested;
        if (say(session, format_text("Recogiendo el fichero %s ... ", requested)) < 0) {
            keeper_discard(session->channel);
            return end_failed(session, step);
        }
        const char* failure = nullptr;
        // The keeper refuses an identifier with no room left at all before this.
        UploadRoom room{options.file_max,
                        options.quota > 0 ? std::max<int64_t>(options.quota - held, 0) : -1};
        VersionFile file;
        int channel = session->channel;
        auto create = [channel, index](int64_t size, UploadResult* refused) {
            Reply why = Reply::FAILED;
            int handle = keeper_create_file(channel, index, size, &why);
            if (why == Reply::OVER_QUOTA)
                *refused = UploadResult::OVER_QUOTA;
            else if (why == Reply::NO_SPACE)
                *refused = UploadResult::NO_SPACE;
            return handle;
        };
        UploadResult result = receive_upload(&session->waits, requested, create, session->writer,
                                             stored_name(requested), room, &file, &failure);
        if (result != UploadResult::STORED) {
            keeper_discard(session->channel);
            if (expired_limit(session->waits) != Limit::NONE || stop_requested())
                return end_failed(session, step);
            std::string what = std::string(requested) + ": no guardado (" + failure + ")";
            return refuse(session, what.c_str(), refusal_text(result, requested, options));
        }
        report_event(session->tag, "%s: %lld bytes recibidos", requested,
                     static_cast<long long>(file.size));
        held += file.size;
        files->push_back(file);
        if (say(session,
                format_text("recibido (%lld bytes).\n", static_cast<long long>(file.size))) < 0) {
            keeper_discard(session->channel);
            return end_failed(session, step);
        }
    }
    return 0;
}

// Returns the line that tells the student how run ended.
static std::string verdict_text(const CheckRun& run) {
    double seconds = static_cast<double>(run.took.count()) / 1000;
    switch (run.end) {
    case CheckEnd::PASSED:
        return format_text("Comprobacion superada (%.1f s).\n", seconds);
    case CheckEnd::FAILED:
        return format_text("Comprobacion no superada (%.1f s).\n", seconds);
    case CheckEnd::LIMIT:
        return format_text("Comprobacion no superada: ha pasado su %s y se ha detenido tras "
                           "%.1f s.\n",
                           run.limit.c_str(), seconds);
    default:
        return "Comprobacion no realizada.\n";
    }
}

// Has the keeper run the course's check over the staged files, when there is one, and shows the
// student its place while it waits, then its output and verdict. The student's hang-up and the
// server's stop end that wait, and the session, at once. A check that does not pass
// refuses the hand-in when the server says so (-X rechazar), and is only recorded otherwise.
// Returns 0, or -1 after the staging folder has been removed and the session has ended.
static int check_submission(Session* session) {
    const ServerOptions& options = session->options;
    if (options.check.empty())
        return 0;
    if (say(session, "\nComprobando la entrega...\n") < 0) {
        keeper_discard(session->channel);
        return end_failed(session, "la comprobacion");
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(session->waits.session_end -
                                                                      WaitClock::now());
    auto told = [session](int place, std::chrono::milliseconds expected) {
        return say(session, format_text("Su comprobacion espera turno: es la %d de la cola; "
                                        "espera prevista: unos %s s.\n",
                                        place, seconds_text(expected).c_str()));
    };
    CheckRun run;
    Reply checked = Reply::FAILED;
    if (left.count() > 0) {
        checked = keeper_run_check(session->channel, left, session->waits.peer, told, &run);
        if (checked == Reply::FAILED && errno == ECANCELED) {
            // The keeper reads no request while the check waits or runs: the channel's end
            // stops it and removes the staged files.
            keeper_leave(session->channel);
            return end_failed(session, "la comprobacion");
        }
    }
    if (checked != Reply::CHECKED) {
        keeper_discard(session->channel);
        return refuse(session, "error del servidor: no se pudo comprobar la entrega",
                      "El servidor no ha podido comprobar la entrega. No se ha guardado nada; "
                      "intentelo mas tarde.");
    }
    if (say(session, "\n--- Resultado de la comprobacion ---\n" + run.output +
                         "--- Fin de la comprobacion ---\n" + verdict_text(run)) < 0) {
        keeper_discard(session->channel);
        return end_failed(session, "el resultado de la comprobacion");
    }
    if (run.end == CheckEnd::PASSED)
        return 0;
    if (options.check_refuses) {
        keeper_discard(session->channel);
        std::string what = "rechazada: comprobacion " + verdict_words(run);
        return refuse(session, what.c_str(),
                      "La entrega no ha pasado la comprobacion y no se ha guardado. Corrijala y "
                      "vuelva a entregar.");
    }
    if (say(session, "La entrega se guardara de todos modos; puede corregirla y volver a "
                     "entregar.\n") < 0) {
        keeper_discard(session->channel);
        return end_failed(session, "el resultado de la comprobacion");
    }
    return 0;
}

// Asks for a free comment line into comment, shown safely; it stays empty when the client sent
// none (an empty line, or the end of its input). A connection that ends here is a student who
// left before the submission was complete. Returns 0, or -1 after the session has ended.
static int take_comment(Session* session, std::string* comment) {
    if (say(session, "\nPuede dejar un comentario para el profesor "
                     "(una linea; ENTER si no quiere): ") < 0)
        return end_failed(session, "el comentario");
    char line[LINE_BUFFER_SIZE];
    Answer answer = ask(session, OP_READ_LINE, AnswerOpcode::ANY, line, sizeof line);
    if (answer.kind == AnswerKind::FAILED)
        return end_failed(session, "el comentario");
    if (answer.kind == AnswerKind::MALFORMED)
        return refuse(session, "comentario rechazado: respuesta no valida",
                      "Comentario no valido. La entrega no se ha guardado.");
    // The end of the client's input leaves the comment empty (length 0), as an empty line does.
    *comment = printable(line, static_cast<size_t>(answer.length));
    if (comment->empty())
        report_event(session->tag, "sin comentario");
    else
        report_event(session->tag, "comentario: \"%s\"",
                     printable_echo(line, static_cast<size_t>(answer.length)).c_str());
    return 0;
}

// Has the keeper commit the staged files with the comment as the identifier's next version, into
// record, and its signed receipt into receipt. Returns 0, or -1 after the session has ended with
// the reason.
static int commit_submission(Session* session, VersionRecord* record, std::string* receipt) {
    const ServerOptions& options = session->options;
    Reply committed = keeper_commit(session->channel, record, receipt);
    int failure = errno;
    if (committed == Reply::OVER_QUOTA)
        return refuse(session, "entrega no guardada: supera el espacio del identificador",
                      format_text("La entrega no cabe en el espacio de su identificador (%lld "
                                  "bytes en todas sus versiones). No se ha guardado.",
                                  static_cast<long long>(options.quota)));
    if (committed == Reply::NO_SPACE)
        return refuse(session, "entrega no guardada: sin espacio libre", NO_SPACE_TEXT);
    if (committed == Reply::UNCERTAIN) {
        std::string what = "version " + version_name(record->number) +
                           " visible pero no confirmada en el disco: " + strerror(failure);
        return refuse(session, what.c_str(),
                      format_text("El servidor no ha podido confirmar en el disco la entrega: "
                                  "puede que quede guardada como version %s o que no. Vuelva a "
                                  "entregar mas tarde.",
                                  version_name(record->number).c_str()));
    }
    if (committed != Reply::DONE) {
        std::string what = std::string("entrega no guardada: ") + strerror(failure);
        return refuse(session, what.c_str(),
                      "El servidor no ha podido guardar la entrega. No se ha guardado nada; "
                      "intentelo mas tarde.");
    }
    record->due = session->dates.due;
    record->extended = session->extended;
    if (record->late)
        report_event(session->tag, "version %s guardada fuera de plazo: %lld minuto(s) tarde",
                     version_name(record->number).c_str(),
                     static_cast<long long>(record->minutes_late));
    else
        report_event(session->tag, "version %s guardada", version_name(record->number).c_str());
    // Told at once: whatever happens to the receipt, the student knows that the hand-in counts.
    if (say(session, format_text("\nEntrega registrada como version %s.\n",
                                 version_name(record->number).c_str()) +
                         late_text(*record)) < 0)
        return end_failed(session, "el aviso de entrega registrada");
    return 0;
}

// Offers to keep the receipt in a file: the client's redirection, the receipt, the return to
// the screen. Returns 0, or -1 after the session has ended.
static int offer_receipt(Session* session, const std::string& receipt) {
    if (say(session, "\nPuede guardar un justificante de esta entrega en un fichero.\n") < 0 ||
        send_command(session, OP_REDIRECT_OUTPUT) < 0 || say(session, receipt) < 0 ||
        send_command(session, OP_RESTORE_OUTPUT) < 0)
        return end_failed(session, "el justificante");
    return 0;
}

// Leads the dialogue from the welcome to the close. Returns 0 when the submission is committed
// and the close command has been sent, or -1 after the session has ended otherwise.
static int lead_submission(Session* session) {
    const ServerOptions& options = session->options;
    // Nobody's dates, their own or the course's, accept anything more.
    if (options.last_cutoff > 0 && time(nullptr) > options.last_cutoff)
        return refuse(session, "rechazada: el plazo ha terminado",
                      closed_text(options.course.cutoff));
    if (say(session, welcome_text(options)) < 0)
        return end_failed(session, "la bienvenida");
    char identifier[LINE_BUFFER_SIZE];
    if (take_identifier(session, identifier) < 0 || tell_dates(session) < 0 ||
        authenticate(session, identifier) < 0)
        return -1;
    int64_t held = 0;
    std::string on_file;
    Reply staging = keeper_open_staging(session->channel, &held, &on_file);
    if (staging == Reply::OVER_QUOTA)
        return refuse(session, "rechazada: el identificador ya ocupa todo su espacio",
                      format_text("La entrega no cabe en el espacio de su identificador (%lld "
                                  "bytes en todas sus versiones), que ya esta lleno. No se ha "
                                  "guardado.",
                                  static_cast<long long>(options.quota)));
    if (staging == Reply::NO_SPACE)
        return refuse(session, "rechazada: sin espacio libre", NO_SPACE_TEXT);
    if (staging != Reply::DONE)
        return refuse(session, "error del servidor: no se pudo preparar la carpeta",
                      "El servidor no puede guardar la entrega.");
    // What is on file, before anything is asked for: a student who only wanted to see it stops.
    if (!on_file.empty() && say(session, "\n" + on_file) < 0)
        return end_failed(session, "lo que tiene guardado");
    VersionRecord record;
    record.identifier = identifier;
    record.client = session->tag.peer;
    if (collect_files(session, held, &record.files) < 0 || check_submission(session) < 0)
        return -1;
    if (take_comment(session, &record.comment) < 0) {
        keeper_discard(session->channel);
        report_event(session->tag, "nada guardado");
        return -1;
    }
    std::string receipt;
    if (commit_submission(session, &record, &receipt) < 0 || offer_receipt(session, receipt) < 0)
        return -1;
    if (say(session, "\nHasta la proxima.\n") < 0)
        return end_failed(session, "el cierre");
    send_close(session->waits.peer);
    report_event(session->tag, "entrega completa: %zu fichero(s)", record.files.size());
    session->outcome = "entregada";
    return 0;
}

// Leads the dialogue as lead_submission does; a thread or memory that the system cannot give
// ends the session with a text, its staging folder removed, never with an abort.
static void lead_or_explain(Session* session) {
    try {
        lead_submission(session);
    } catch (const std::exception& failure) {
        report_event(session->tag, "error del servidor: %s", failure.what());
        session->outcome = "error del servidor";
        end_without_close(session, "\n\a\aError del servidor: le faltan recursos para atenderle. "
                                   "La entrega no se ha guardado; intentelo mas tarde.\n");
    }
}

void run_submission(const SessionWaits& waits, const ServerOptions& options, const SessionTag& tag,
                    int channel, FileWriter& writer) {
    // Every wait for the client is bounded: the descriptor never blocks, the clock decides.
    int connection = waits.peer.fd;
    fcntl(connection, F_SETFL, fcntl(connection, F_GETFL) | O_NONBLOCK);
    Session session{waits, options, channel, writer, tag,  "conexion perdida",
                    false, "",      {},      false,  false};
    report_event(session.tag, "conectado");
    lead_or_explain(&session);
    report_event(session.tag, "fin de la sesion: %s, tras %.1f s", session.outcome,
                 session_elapsed(session.waits));
}
