#include "commands/password_reader.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr const char* TERMINAL_DEVICE = "/dev/tty";
constexpr size_t READ_CHUNK = 256;

// The signals by which a key, the end of the terminal's session or another process ends or
// stops the process at the terminal. They are caught only while a prompt waits, so that the
// terminal is put back and the entry wiped before each takes its usual effect.
constexpr int PROMPT_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU};
constexpr size_t PROMPT_SIGNAL_COUNT = std::size(PROMPT_SIGNALS);

// The bytes of one entry. Growing moves them to a larger block and wipes the old one, so that
// no copy is left behind in freed memory.
class EntryStorage {
  public:
    EntryStorage() = default;
    EntryStorage(const EntryStorage&) = delete;
    EntryStorage& operator=(const EntryStorage&) = delete;
    ~EntryStorage() {
        wipe();
        free(data_);
    }

    // Returns room for at least size bytes after the entry, or nullptr when memory runs out.
    char* room(size_t size) {
        if (capacity_ - length_ < size) {
            size_t capacity = capacity_ > 0 ? capacity_ : READ_CHUNK;
            while (capacity - length_ < size)
                capacity *= 2;
            auto* grown = static_cast<char*>(calloc(capacity, 1));
            if (grown == nullptr)
                return nullptr;
            if (data_ != nullptr) {
                memcpy(grown, data_, length_);
                explicit_bzero(data_, capacity_);
                free(data_);
            }
            data_ = grown;
            capacity_ = capacity;
        }
        return data_ + length_;
    }

    // Counts size bytes written into the room as part of the entry.
    void take(size_t size) { length_ += size; }

    // Zeroes every byte and empties the entry.
    void wipe() {
        if (data_ != nullptr)
            explicit_bzero(data_, capacity_);
        length_ = 0;
    }

    // Returns the entry as NUL-terminated text (up to its first NUL byte), every byte of the
    // storage after the text zero; an empty text when memory ran out.
    char* text() {
        static char empty[1];
        if (room(1) == nullptr) {
            wipe();
            return empty;
        }
        data_[length_] = '\0';
        size_t text_length = strlen(data_);
        explicit_bzero(data_ + text_length, capacity_ - text_length);
        length_ = 0;
        return data_;
    }

  private:
    char* data_ = nullptr;
    size_t capacity_ = 0;
    size_t length_ = 0;
};

EntryStorage storage;

// One bit per prompt signal that has arrived while the prompt waited, in the order of
// PROMPT_SIGNALS.
volatile sig_atomic_t caught_signals = 0;

// Notes the signal; the prompt sees it when the call that waited returns.
void note_prompt_signal(int number) {
    for (size_t i = 0; i < PROMPT_SIGNAL_COUNT; ++i)
        if (PROMPT_SIGNALS[i] == number)
            caught_signals = caught_signals | (1 << i);
}

// The process while one prompt waits. The prompt signals stay blocked, except within the calls
// on the terminal and the waits for it, so that one that comes at any other moment is seen at
// the next of them.
struct PromptWait {
    int terminal = -1;
    sigset_t open_mask{};   // the process's own mask, in force during the calls and the waits
    sigset_t closed_mask{}; // the same with the prompt signals blocked
    struct sigaction previous[PROMPT_SIGNAL_COUNT] {};
    struct termios saved {}; // the terminal's settings before the prompt
    bool hidden = false;     // echo is off, and saved must be put back
};

// Blocks the prompt signals and catches each that the process does not ignore (one ignored
// stays ignored), keeping the dispositions to put back.
void catch_prompt_signals(PromptWait* wait) {
    sigset_t prompt_set;
    sigemptyset(&prompt_set);
    for (int number : PROMPT_SIGNALS)
        sigaddset(&prompt_set, number);
    sigprocmask(SIG_BLOCK, &prompt_set, &wait->open_mask);
    wait->closed_mask = wait->open_mask;
    for (int number : PROMPT_SIGNALS)
        sigaddset(&wait->closed_mask, number);

    struct sigaction catcher {};
    catcher.sa_handler = note_prompt_signal;
    catcher.sa_mask = prompt_set;
    catcher.sa_flags = 0; // no restart: the call that waits returns, and the prompt sees it
    for (size_t i = 0; i < PROMPT_SIGNAL_COUNT; ++i) {
        sigaction(PROMPT_SIGNALS[i], nullptr, &wait->previous[i]);
        bool ignored =
            !(wait->previous[i].sa_flags & SA_SIGINFO) && wait->previous[i].sa_handler == SIG_IGN;
        if (!ignored)
            sigaction(PROMPT_SIGNALS[i], &catcher, nullptr);
    }
}

// Puts back the dispositions that the prompt signals had before the prompt.
void release_prompt_signals(const PromptWait& wait) {
    for (size_t i = 0; i < PROMPT_SIGNAL_COUNT; ++i)
        sigaction(PROMPT_SIGNALS[i], &wait.previous[i], nullptr);
}

// Returns what call returns, made with the prompt signals open: one that comes meanwhile is
// noted, and the call returns early with EINTR. The terminal's own job-control signals reach
// the process this way too, as they would reach any reader of the terminal.
template <typename Call> auto with_signals_open(const PromptWait& wait, Call call) {
    sigprocmask(SIG_SETMASK, &wait.open_mask, nullptr);
    auto result = call();
    int error = errno;
    sigprocmask(SIG_SETMASK, &wait.closed_mask, nullptr);
    errno = error;
    return result;
}

// Waits until the terminal is ready for events, with the prompt signals open.
// Returns the count of ready descriptors, or -1 (EINTR when a signal came).
int wait_for_terminal(const PromptWait& wait, short events) {
    // A signal caught during the last call would not end the wait; with the signals closed
    // here, none can come between this test and the wait.
    if (caught_signals) {
        errno = EINTR;
        return -1;
    }
    struct pollfd terminal = {wait.terminal, events, 0};
    return ppoll(&terminal, 1, nullptr, &wait.open_mask);
}

// Turns echo off (and the echo of a lone newline), the rest of the settings as they were;
// input typed ahead while echo was on is dropped. Returns 0, or -1 when a signal came or the
// terminal refused.
int hide_typing(PromptWait* wait) {
    if (tcgetattr(wait->terminal, &wait->saved) != 0)
        return -1;
    struct termios hidden = wait->saved;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    for (;;) {
        int done =
            with_signals_open(*wait, [&] { return tcsetattr(wait->terminal, TCSAFLUSH, &hidden); });
        if (done == 0) {
            wait->hidden = true;
            return caught_signals ? -1 : 0;
        }
        if (errno != EINTR || caught_signals)
            return -1;
    }
}

// Writes size bytes of text to the terminal. Returns 0, or -1 when a signal came or the write
// failed.
int write_terminal(const PromptWait& wait, const char* text, size_t size) {
    while (size > 0) {
        if (caught_signals)
            return -1;
        ssize_t written = with_signals_open(wait, [&] { return write(wait.terminal, text, size); });
        if (written > 0) {
            text += written;
            size -= static_cast<size_t>(written);
        } else if (written < 0 && errno == EAGAIN) {
            if (wait_for_terminal(wait, POLLOUT) < 0 && errno != EINTR)
                return -1;
        } else if (written == 0 || errno != EINTR) {
            return -1;
        }
    }
    return caught_signals ? -1 : 0;
}

// Reads the typed line into storage, without its newline; the end of input leaves the entry
// empty. Returns 0, or -1 when a signal came or the read failed.
int read_typed_line(const PromptWait& wait) {
    for (;;) {
        if (caught_signals)
            return -1;
        char* room = storage.room(READ_CHUNK);
        if (room == nullptr)
            return -1;
        ssize_t got =
            with_signals_open(wait, [&] { return read(wait.terminal, room, READ_CHUNK); });
        if (got > 0) {
            auto* newline = static_cast<char*>(memchr(room, '\n', static_cast<size_t>(got)));
            storage.take(newline ? static_cast<size_t>(newline - room) : static_cast<size_t>(got));
            if (newline != nullptr)
                return 0;
        } else if (got == 0) {
            storage.wipe();
            return 0;
        } else if (errno == EAGAIN) {
            if (wait_for_terminal(wait, POLLIN) < 0 && errno != EINTR)
                return -1;
        } else if (errno != EINTR) {
            return -1;
        }
    }
}

// One prompt on the terminal: echo off, the prompt, the hidden line, the newline it did not
// echo. Returns 0 with the entry in storage, or -1 when a signal came or the terminal failed.
int prompt_once(PromptWait* wait, const char* prompt) {
    if (hide_typing(wait) < 0 || write_terminal(*wait, prompt, strlen(prompt)) < 0 ||
        read_typed_line(*wait) < 0)
        return -1;
    return write_terminal(*wait, "\n", 1);
}

// Reads the entry through the terminal into storage; an entry cut short is left empty. Returns
// when an entry has been read, or the terminal failed; a prompt signal with its usual effect
// ends or stops the process within, and after a stop the prompt starts over.
void read_from_terminal(int terminal, const char* prompt) {
    for (;;) {
        PromptWait wait;
        wait.terminal = terminal;
        catch_prompt_signals(&wait);
        int got = prompt_once(&wait, prompt);
        // With the prompt signals blocked the settings go back even from the background.
        if (wait.hidden)
            tcsetattr(terminal, TCSANOW, &wait.saved);
        release_prompt_signals(wait);
        int caught = caught_signals;
        caught_signals = 0;
        if (got < 0 || caught != 0)
            storage.wipe();
        for (size_t i = 0; i < PROMPT_SIGNAL_COUNT; ++i)
            if (caught & (1 << i))
                raise(PROMPT_SIGNALS[i]);
        // Each signal raised again takes its usual effect here: the process ends, or stops
        // until it is continued.
        sigprocmask(SIG_SETMASK, &wait.open_mask, nullptr);
        if (caught == 0)
            return;
    }
}

// Reads the entry from the standard input stream into storage, after the prompt on standard
// error; a line cut short by the end of input, or one that does not fit in memory, is left
// empty.
void read_from_stream(const char* prompt) {
    fputs(prompt, stderr);
    fflush(stderr);
    bool whole = true;
    int c;
    while ((c = getc(stdin)) != EOF && c != '\n') {
        char* room = storage.room(1);
        if (room == nullptr) {
            whole = false;
            continue;
        }
        *room = static_cast<char>(c);
        storage.take(1);
    }
    if (c == EOF || !whole)
        storage.wipe();
}

} // namespace

char* read_password(const char* prompt) {
    // What the server had printed comes before the prompt.
    fflush(stdout);
    storage.wipe();
    int terminal = open(TERMINAL_DEVICE, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (terminal < 0) {
        read_from_stream(prompt);
    } else {
        read_from_terminal(terminal, prompt);
        close(terminal);
    }
    return storage.text();
}
