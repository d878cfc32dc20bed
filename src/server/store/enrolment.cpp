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
    Disk::Status status;
    if (disk.status_of(code_path(root, identifier), &status) < 0)
        return -1;
    if (status.kind == Disk::Kind::NONE)
        return 0;
    std::string content;
    if (disk.read_file(code_path(root, identifier), CODE_FILE_MAX, &content) < 0)
        return -1;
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

int lock_accounts(Disk& disk, const std::string& root) {
    if (make_password_folder(disk, root) < 0)
        return -1;
    return disk.lock(hash_folder(root), true);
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

// Issues a new code for identifier, lasting until expires, which stops its password at once.
// Returns the code, or an empty text with errno set.
static std::string issue_code(Disk& disk, const std::string& root, const std::string& identifier,
                              time_t expires) {
    std::string text = new_code_text();
    if (text.empty())
        return "";
    EnrolmentCode code;
    code.hash = new_password_hash(text.data(), text.size());
    code.expires = expires;
    std::string old;
    int known = read_password(disk, root, identifier, &old);
    EnrolmentCode earlier;
    code.reset = known == 1 || (read_code(disk, root, identifier, &earlier) == 1 && earlier.reset);
    // The code first: while it is there, the password no longer counts, even if its removal
    // fails or a crash comes between the two.
    if (code.hash.empty() || store_code(disk, root, identifier, code) < 0 ||
        remove_password(disk, root, identifier) < 0) {
        explicit_bzero(text.data(), text.size());
        return "";
    }
    return text;
}

int issue_codes(Disk& disk, const std::string& root, const std::vector<std::string>& roster,
                const std::vector<std::string>& named, int days, FILE* out,
                std::vector<std::string>* errors) {
    int lock = lock_accounts(disk, root);
    if (lock < 0) {
        errors->push_back("no se pueden reservar las claves de " + root + ": " + strerror(errno));
        return -1;
    }
    time_t now = time(nullptr);
    int result = 0;
    for (const std::string& identifier : named.empty() ? roster : named) {
        int due = named.empty() ? due_code(disk, root, identifier, now) : 1;
        std::string code =
            due == 1 ? issue_code(disk, root, identifier, now + days * SECONDS_PER_DAY) : "";
        if (due < 0 || (due == 1 && code.empty())) {
            errors->push_back("no se puede dar de alta " + identifier + ": " + strerror(errno));
            result = -1;
            continue;
        }
        if (due == 1)
            fprintf(out, "%s\t%s\n", identifier.c_str(), code.c_str());
        explicit_bzero(code.data(), code.size());
    }
    disk.close(lock);
    if (fflush(out) != 0 || ferror(out)) {
        errors->push_back(std::string("no se pueden escribir los codigos: ") + strerror(errno));
        return -1;
    }
    return result;
}
