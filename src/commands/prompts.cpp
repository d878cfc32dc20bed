#include "commands/prompts.h"

#include "commands/console.h"
#include "commands/password_reader.h"
#include "commands/report.h"
#include "protocol/framing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

static PasswordReader password_reader = read_password;

PasswordReader set_password_reader(PasswordReader reader) {
    PasswordReader previous = password_reader;
    password_reader = reader;
    return previous;
}

// One password entry, held whole in storage of its own and wiped when it goes.
class Secret {
  public:
    // Takes the entry that the reader returned and wipes the reader's copy of it.
    explicit Secret(char* entry) {
        if (entry == nullptr)
            return;
        size_t length = strlen(entry);
        text_.resize(length);
        std::copy_n(entry, length, text_.begin());
        explicit_bzero(entry, length);
    }
    ~Secret() {
        if (!text_.empty())
            explicit_bzero(text_.data(), text_.size());
    }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    size_t size() const { return text_.size(); }
    const char* data() const { return text_.data(); }
    bool operator==(const Secret& other) const { return text_ == other.text_; }

  private:
    std::vector<char> text_;
};

// Sends the first PASSWORD_MAX bytes of the accepted entry as the answer to opcode.
// Returns the bytes sent, or -1 on failure.
static int send_password(int connection, unsigned char opcode, const Secret& entry) {
    auto length = static_cast<int32_t>(std::min(entry.size(), static_cast<size_t>(PASSWORD_MAX)));
    return send_message(connection, make_header(opcode, length), entry.data(),
                        static_cast<size_t>(length));
}

// Bytes of stack beneath a password handler that are wiped once its dialogue is over; far more
// than the dialogue's calls and a signal's frame take.
constexpr size_t STACK_WIPE_SIZE = 64 * 1024;

// Zeroes the stack beneath the caller's frame. Library calls save registers there (a signal's
// frame, a sanitizer's interceptors), and the registers that copied or compared an entry may
// hold pieces of it. Kept out of the sanitizer's reach, so that the area is the real stack.
[[gnu::noinline, gnu::no_sanitize_address]] static void wipe_stack_beneath() {
    char area[STACK_WIPE_SIZE];
    explicit_bzero(area, sizeof area);
}

// The dialogue of a new password. Returns the bytes sent, or -1.
static int set_password_dialogue(int connection) {
    for (int attempt = 0; attempt < PROMPT_TRIES; ++attempt) {
        Secret first(password_reader("Se va a establecer password.\nPassword: "));
        Secret second(password_reader("Repita el password tecleado anteriormente: "));
        if (first.size() == 0)
            printf("No se admite un password nulo\n");
        else if (first != second)
            printf("Passwords no coinciden\n");
        else
            return send_password(connection, OP_SET_PASSWORD, first);
    }
    printf("Se cierra la conexion\n");
    return -1;
}

// The dialogue of the password. Returns the bytes sent, or -1.
static int password_dialogue(int connection) {
    for (int attempt = 0; attempt < PROMPT_TRIES; ++attempt) {
        Secret entry(password_reader("Password: "));
        if (entry.size() > 0)
            return send_password(connection, OP_PASSWORD, entry);
        printf("No se admite un password nulo\n");
    }
    return -1;
}

int handle_set_password(int connection, const MessageHeader&) {
    int status = set_password_dialogue(connection);
    wipe_stack_beneath();
    return status;
}

int handle_password(int connection, const MessageHeader&) {
    int status = password_dialogue(connection);
    wipe_stack_beneath();
    return status;
}

int handle_identifier(int connection, const MessageHeader&) {
    char line[LINE_BUFFER_SIZE];
    int length;
    for (;;) {
        printf("Introduzca su identificador (Num. matricula): ");
        fflush(stdout);
        length = read_line(stdin, line);
        if (length > 0)
            break;
        printf("Identificador no valido\n");
        // Asking again once the input has ended would never stop.
        if (length < 0)
            return -1;
    }
    // Header and text leave in one write, so a failure means neither went out whole.
    if (send_message(connection, make_header(OP_IDENTIFIER, length), line,
                     static_cast<size_t>(length)) < 0) {
        report_failure("Error al mandar el control de identificador");
        report_failure("Error al mandar el identificador");
    }
    return 0;
}

int handle_read_line(int connection, const MessageHeader&) {
    char line[LINE_BUFFER_SIZE];
    int length = read_line(stdin, line);
    if (length < 0)
        return send_header(connection, make_header(OP_READ_LINE, -1)) < 0 ? -1 : 0;
    return send_message(connection, make_header(OP_READ_LINE, length), line,
                        static_cast<size_t>(length));
}
