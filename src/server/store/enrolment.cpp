#include "server/store/enrolment.h"

#include "server/conversation/password_hash.h"
#include "server/store/layout.h"
#include "server/store/passwords.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

// Why a code was issued, as its file says.
constexpr const char* FIRST_REASON = "alta";
constexpr const char* RESET_REASON = "reinicio";
// The longest code file taken: a hash, a time and a reason.
constexpr size_t CODE_FILE_MAX = PASSWORD_HASH_MAX + 64;
constexpr time_t SECONDS_PER_DAY = 24 * 3600;

// Returns the path of identifier's code under root.
static std::string code_path(const std::string& root, const std::string& identifier) {
    return hash_path(root, identifier) + CODE_SUFFIX;
}

std::string new_code_text() {
    unsigned char bytes[CODE_LENGTH];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return "";
    // 32 letters: each byte's low five bits choose one, all alike.
    const size_t letters = strlen(CODE_ALPHABET);
    std::string code;
    for (unsigned char byte : bytes)
        code += CODE_ALPHABET[byte % letters];
    explicit_bzero(bytes, sizeof bytes);
    return code;
}

int read_code(Disk& disk, const std::string& root, const std::string& identifier,
              EnrolmentCode* code) {
    std::string content;
    int found = read_file_if_any(disk, code_path(root, identifier), CODE_FILE_MAX, &content);
    if (found <= 0)
        return found;
    char hash[CODE_FILE_MAX + 1] = {}, reason[16] = {};
    long long expires = 0;
    int fields = sscanf(content.c_str(), "%383s %lld %15s", hash, &expires, reason);
    bool first = strcmp(reason, FIRST_REASON) == 0, reset = strcmp(reason, RESET_REASON) == 0;
    if (fields != 3 || !well_formed_hash(hash) || (!first && !reset)) {
        errno = EINVAL;
        return -1;
    }
    code->hash = hash;
    code->expires = static_cast<time_t>(expires);
    code->reset = reset;
    return 1;
}

int store_code(Disk& disk, const std::string& root, const std::string& identifier,
               const EnrolmentCode& code) {
    std::string line = code.hash + " " + std::to_string(static_cast<long long>(code.expires)) +
                       " " + (code.reset ? RESET_REASON : FIRST_REASON) + "\n";
    return replace_password_file(disk, root, identifier + CODE_SUFFIX, line);
}

int spend_code(Disk& disk, const std::string& root, const std::string& identifier) {
    // A code's file is removed as a password's is, under its own name.
    return remove_password(disk, root, identifier + CODE_SUFFIX);
}

// Tells whether identifier is due a code without being named: it has no password and no code
// that still lasts at now. Returns 1, 0, or -1 with errno set.
static int due_code(Disk& disk, const std::string& root, const std::string& identifier,
                    time_t now) {
    std::string hash;
    EnrolmentCode code;
    int known = read_password(disk, root, identifier, &hash);
    if (known != 0)
        return known < 0 ? -1 : 0;
    int coded = read_code(disk, root, identifier, &code);
    if (coded < 0)
        return -1;
    return coded == 0 || code.expires <= now ? 1 : 0;
}

// A code made for an identifier before the accounts' lock is taken: its letters and their hash.
struct NewCode {
    std::string identifier;
    std::string text;
    std::string hash;
};

// Wipes the letters of code.
static void wipe_code(NewCode* code) {
    explicit_bzero(code->text.data(), code->text.size());
}

// Makes a new code's letters and their hash by hash_code into code. Returns 0, or -1 with errno
// set.
static int make_code(const CodeHasher& hash_code, NewCode* code) {
    code->text = new_code_text();
    if (code->text.empty())
        return -1;
    code->hash = hash_code(code->text.data(), code->text.size());
    return code->hash.empty() ? -1 : 0;
}

// Stores code as its identifier's, lasting until expires, which stops its password at once.
// Returns 0, or -1 with errno set.
static int store_new_code(Disk& disk, const std::string& root, const NewCode& code,
                          time_t expires) {
    EnrolmentCode stored;
    stored.hash = code.hash;
    stored.expires = expires;
    std::string old;
    int known = read_password(disk, root, code.identifier, &old);
    EnrolmentCode earlier;
    stored.reset =
        known == 1 || (read_code(disk, root, code.identifier, &earlier) == 1 && earlier.reset);
    // The code first: while it is there, the password no longer counts, even if its removal
    // fails or a crash comes between the two.
    return store_code(disk, root, code.identifier, stored) < 0 ||
                   remove_password(disk, root, code.identifier) < 0
               ? -1
               : 0;
}

// Adds to errors that identifier could not be given a code, for errno.
static void add_refusal(const std::string& identifier, std::vector<std::string>* errors) {
    errors->push_back("no se puede dar de alta " + identifier + ": " + strerror(errno));
}

int issue_codes(Disk& disk, const std::string& root, const std::vector<std::string>& roster,
                const std::vector<std::string>& named, int days, FILE* out,
                std::vector<std::string>* errors, const CodeHasher& hash_code) {
    time_t now = time(nullptr);
    int result = 0;
    // Hashing takes a while a code, and every sign-in needs the accounts' lock: each code is
    // made first, for the identifiers due one as they are now.
    const std::vector<std::string>& listed = named.empty() ? roster : named;
    std::vector<NewCode> made;
    // Made in place, never moved: no copy of a code's letters is left behind unwiped.
    made.reserve(listed.size());
    for (const std::string& identifier : listed) {
        int due = named.empty() ? due_code(disk, root, identifier, now) : 1;
        if (due == 1) {
            made.push_back({identifier, "", ""});
            if (make_code(hash_code, &made.back()) < 0) {
                wipe_code(&made.back());
                made.pop_back();
                due = -1;
            }
        }
        if (due < 0) {
            add_refusal(identifier, errors);
            result = -1;
        }
    }
    int lock = lock_accounts(disk, root);
    if (lock < 0) {
        errors->push_back("no se pueden reservar las claves de " + root + ": " + strerror(errno));
        for (NewCode& code : made)
            wipe_code(&code);
        return -1;
    }
    for (NewCode& code : made) {
        // Looked at again under the lock: a session may have registered a password meanwhile.
        int due = named.empty() ? due_code(disk, root, code.identifier, now) : 1;
        if (due < 0 ||
            (due == 1 && store_new_code(disk, root, code, now + days * SECONDS_PER_DAY) < 0)) {
            add_refusal(code.identifier, errors);
            result = -1;
        } else if (due == 1) {
            fprintf(out, "%s\t%s\n", code.identifier.c_str(), code.text.c_str());
        }
        wipe_code(&code);
    }
    disk.close(lock);
    if (fflush(out) != 0 || ferror(out)) {
        errors->push_back(std::string("no se pueden escribir los codigos: ") + strerror(errno));
        return -1;
    }
    return result;
}
