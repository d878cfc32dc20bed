#include "server/store/keeper.h"

#include "protocol/message.h"
#include "server/channel.h"
#include "server/check/check_turn.h"
#include "server/conversation/password_hash.h"
#include "server/handshake_signature.h"
#include "server/store/digest.h"
#include "server/store/enrolment.h"
#include "server/store/extensions.h"
#include "server/store/guesses.h"
#include "server/store/passwords.h"
#include "server/store/roster.h"
#include "server/store/signing_key.h"
#include "server/store/storage.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <nettle/memops.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

// The longest comment the keeper takes: a line of the client's, every byte of it escaped.
constexpr size_t COMMENT_MAX = 4 * LINE_BUFFER_SIZE;

namespace {

// How far a session has come, each stage reached only from the one before.
enum class Stage {
    ANONYMOUS,  // nothing asked yet
    IDENTIFIED, // its identifier is known and may hand in
    SIGNED_IN,  // its password matched, or was registered
    STAGING,    // its staging folder is open
    FINISHED,   // its version was committed, or its staging folder removed
};

// What a session's password is compared with.
enum class Secret {
    NONE,     // nothing matches: an identifier that may not sign in (or is not on the roster)
    NEW,      // no password yet: the first one that comes is registered
    PASSWORD, // the identifier's password
    CODE,     // its enrolment code, after which a new password is registered
};

// What the keeper knows of one session.
struct Keeping {
    Keeping(int channel, const ServerOptions& options, Disk& disk, Disk& accounts,
            const SessionTag& tag, NewIdentifiers& registrations, Guesses& guesses,
            std::atomic<bool>* signed_in)
        : channel(channel), options(options), disk(disk), accounts(accounts),
          accounts_root(::accounts_root(options)), tag(tag), registrations(registrations),
          guesses(guesses), signed_in(signed_in) {}

    int channel;
    const ServerOptions& options;
    Disk& disk;
    Disk& accounts;            // the disk of the passwords and codes (the storage's, unshared)
    std::string accounts_root; // the folder of their .claves
    SessionTag tag;
    NewIdentifiers& registrations;
    Guesses& guesses;
    std::atomic<bool>* signed_in; // told when the session signs in, when given
    bool counted = false;         // a new identifier was counted against the client's address
    bool registered_new = false;  // and its password was registered: the count stays
    Stage stage = Stage::ANONYMOUS;
    Secret secret = Secret::NEW;
    std::string hash;           // the stored hash that a password is compared with
    Deadlines dates;            // the identifier's own dates, or the course's
    bool extended = false;      // its dates are its own
    bool code_reset = false;    // the code replaced a password
    bool code_accepted = false; // the code matched: a new password may be registered
    int checks = 0;             // passwords checked
    bool registered = false;    // a registration was asked for
    std::unique_ptr<StagedVersion> staged;
    std::vector<bool> created;      // which of the course's files were created, by position
    std::vector<int64_t> announced; // the size each was created for
    int64_t held = 0;               // the bytes the identifier's versions kept beside a new one
    int64_t staged_bytes = 0;       // the sizes of the files created so far
    bool checked = false;           // the course's check ran over the staged files
    CheckRun check;                 // and gave this
    bool handshake_signed = false;  // its TLS handshake's signature was asked for
};

// Returns the identifier's folder.
std::string identifier_folder(const Keeping& keeping) {
    return std::string(keeping.options.folder) + "/" + keeping.tag.identifier;
}

// Returns a reply of kind status carrying errno.
ChannelMessage failure(Reply status = Reply::FAILED) {
    return ChannelMessage(static_cast<unsigned char>(status)).put(static_cast<int64_t>(errno));
}

// Returns the reply that ends the channel, after reporting why (what).
ChannelMessage refusal(const Keeping& keeping, const char* what) {
    report_event(keeping.tag, "peticion no valida de su proceso (%s): se cierra su canal", what);
    return ChannelMessage(static_cast<unsigned char>(Reply::REFUSED));
}

// Returns a reply of kind status.
ChannelMessage reply(Reply status) {
    return ChannelMessage(static_cast<unsigned char>(status));
}

// Tells whether the storage's file system keeps the free space it must with size bytes more
// written on it. Returns 1, 0 when it would not (which is reported), or -1 with errno set.
int leaves_floor(const Keeping& keeping, int64_t size) {
    int64_t free = 0, total = 0;
    if (keeping.disk.free_bytes(&free, &total) < 0)
        return -1;
    int64_t floor = floor_bytes(keeping.options.space_floor, total);
    if (free - size >= floor)
        return 1;
    report_event(keeping.tag,
                 "el disco de las entregas tiene %lld bytes libres y guarda %lld "
                 "(-s): no se acepta nada nuevo",
                 static_cast<long long>(free), static_cast<long long>(floor));
    return 0;
}

// Returns the reply for a request that leaves_floor judged as room (0 or -1), after which the
// keeper serves the session nothing more.
ChannelMessage no_room(Keeping* keeping, int room) {
    keeping->stage = Stage::FINISHED;
    keeping->staged.reset();
    return room < 0 ? failure() : reply(Reply::NO_SPACE);
}

// Moves the session to SIGNED_IN, and tells the listener so.
void sign_in(Keeping* keeping) {
    keeping->stage = Stage::SIGNED_IN;
    keeping->tag.signed_in = true;
    if (keeping->signed_in != nullptr)
        *keeping->signed_in = true;
}

// Counts the session's new identifier against the client's address, unless there is a roster.
// Returns true when it may register it.
bool count_new_identifier(Keeping* keeping) {
    const ServerOptions& options = keeping->options;
    if (roster_given(options))
        return true;
    std::string address = address_of(keeping->tag.peer);
    if (!keeping->registrations.reserve(address, options.new_identifiers,
                                        NewIdentifiers::Clock::now())) {
        report_event(keeping->tag,
                     "demasiados identificadores nuevos desde %s en la ultima hora "
                     "(-u %d): no se registra",
                     address.c_str(), options.new_identifiers);
        return false;
    }
    keeping->counted = true;
    return true;
}

// Takes back the count of the session's new identifier, unless its password was registered.
void uncount_new_identifier(Keeping* keeping) {
    if (keeping->counted && !keeping->registered_new)
        keeping->registrations.release(address_of(keeping->tag.peer));
    keeping->counted = false;
}

// Returns reply (KNOWN with the setting already put, or NEW) with what the
// session needs of the identifier: its spelling as stored and its dates.
ChannelMessage identified(const Keeping& keeping, ChannelMessage reply) {
    return reply.put(keeping.tag.identifier)
        .put(static_cast<int64_t>(keeping.dates.due))
        .put(static_cast<int64_t>(keeping.dates.cutoff))
        .put(static_cast<int64_t>(keeping.extended ? 1 : 0));
}

// Returns the hash that identifiers with nothing to sign in with are compared with: a random
// phrase's, made once with the method new passwords get, so that the work is a real password's.
const std::string& unmatched_hash() {
    static const std::string hash = [] {
        char phrase[CODE_LENGTH] = {};
        if (getrandom(phrase, sizeof phrase, 0) != static_cast<ssize_t>(sizeof phrase))
            return std::string();
        std::string made = new_password_hash(phrase, sizeof phrase);
        explicit_bzero(phrase, sizeof phrase);
        return made;
    }();
    return hash;
}

// Answers IDENTIFY as for an identifier with a password, for one that none will match, after
// reporting why (what): the session asks and hashes a password as for any other.
ChannelMessage unmatched(Keeping* keeping, const std::string& identifier, const char* what) {
    keeping->tag.identifier = identifier;
    report_event(keeping->tag, "%s", what);
    if (unmatched_hash().empty())
        return failure();
    keeping->secret = Secret::NONE;
    keeping->hash = unmatched_hash();
    keeping->stage = Stage::IDENTIFIED;
    return identified(*keeping, reply(Reply::KNOWN).put(password_setting(keeping->hash)));
}

// Takes identifier's enrolment code, when it has one, into the session. Returns 1 and sets
// answer when it has one, 0 when it has none, or -1 with errno set.
int take_code(Keeping* keeping, const std::string& identifier, ChannelMessage* answer) {
    EnrolmentCode code;
    int coded = read_code(keeping->accounts, keeping->accounts_root, identifier, &code);
    if (coded <= 0)
        return coded;
    if (code.expires <= time(nullptr)) {
        *answer = unmatched(keeping, identifier,
                            "su codigo de alta ha caducado: no puede entrar hasta que se le de "
                            "otro (--altas)");
        return 1;
    }
    keeping->tag.identifier = identifier;
    keeping->secret = Secret::CODE;
    keeping->hash = code.hash;
    keeping->code_reset = code.reset;
    keeping->stage = Stage::IDENTIFIED;
    *answer = identified(*keeping, reply(Reply::KNOWN).put(password_setting(code.hash)));
    return 1;
}

// IDENTIFY: takes the session's identifier, once, if it may name a folder and the roster has it
// (letter case aside: the roster's spelling is the one kept), while its own dates or the
// course's still accept hand-ins. Where codes are required every identifier of valid form gets
// the same answer and the same work. A new one is taken only while the disk keeps its free space
// and, without a roster, while the client's address has not made too many new ones.
ChannelMessage identify(Keeping* keeping, ChannelMessage* request) {
    std::string identifier;
    if (keeping->stage != Stage::ANONYMOUS)
        return refusal(*keeping, "un segundo identificador");
    if (!request->take(&identifier, IDENTIFIER_MAX) || !request->finished() ||
        !valid_identifier(identifier.c_str(), static_cast<int>(identifier.size())))
        return refusal(*keeping, "un identificador no valido");
    // One identifier a channel, whatever the answer: no session tries the roster name by name.
    keeping->stage = Stage::FINISHED;
    const ServerOptions& options = keeping->options;
    bool uniform = codes_required(options);
    const std::string* listed =
        roster_given(options) ? find_on_roster(options.roster, identifier) : nullptr;
    if (roster_given(options) && listed == nullptr && !uniform)
        return reply(Reply::NOT_LISTED);
    if (listed != nullptr)
        identifier = *listed;
    // Where answers are uniform, the dates come before the roster: a closed course tells nobody
    // apart.
    keeping->extended = find_extension(options.extensions, identifier) != nullptr;
    keeping->dates = dates_of(options.course, options.extensions, identifier);
    if (closed_at(keeping->dates, time(nullptr)))
        return reply(Reply::CLOSED).put(static_cast<int64_t>(keeping->dates.cutoff));
    if (roster_given(options) && listed == nullptr)
        return unmatched(keeping, identifier, "identificador fuera de la lista del curso");
    ChannelMessage answer;
    int coded = roster_given(options) ? take_code(keeping, identifier, &answer) : 0;
    if (coded != 0)
        return coded < 0 ? failure() : answer;
    int known =
        read_password(keeping->accounts, keeping->accounts_root, identifier, &keeping->hash);
    if (known < 0)
        return failure();
    keeping->tag.identifier = identifier;
    if (known == 1) {
        keeping->secret = Secret::PASSWORD;
        keeping->stage = Stage::IDENTIFIED;
        return identified(*keeping, reply(Reply::KNOWN).put(password_setting(keeping->hash)));
    }
    if (uniform)
        return unmatched(keeping, identifier,
                         "no tiene password ni codigo de alta: no puede entrar hasta que se le de "
                         "uno (--altas)");
    int room = leaves_floor(*keeping, 0);
    if (room <= 0)
        return no_room(keeping, room);
    if (!count_new_identifier(keeping)) {
        keeping->stage = Stage::FINISHED;
        return reply(Reply::TOO_MANY_NEW);
    }
    keeping->stage = Stage::IDENTIFIED;
    return identified(*keeping, reply(Reply::NEW));
}

// Returns true when a count of failures is one the report tells: the first that is held, then
// each doubling, so that a burst takes a few lines, not one a guess.
bool told_count(int failures, int free) {
    if (failures < free || failures % free != 0)
        return false;
    int times = failures / free;
    return (times & (times - 1)) == 0;
}

// Tells the report of an identifier's failures in a row and its address's, when a burst of them
// reaches a count it tells.
void report_failures(const Keeping& keeping, int failures, int address_failures) {
    const GuessPauses& pauses = keeping.options.pauses;
    if (told_count(failures, FREE_IDENTIFIER_FAILURES))
        report_event(keeping.tag,
                     "%d fallos de password seguidos; cada fallo mas espera ahora %s s", failures,
                     seconds_text(guess_pause(failures, FREE_IDENTIFIER_FAILURES, pauses.first,
                                              pauses.identifier_most))
                         .c_str());
    if (told_count(address_failures, FREE_ADDRESS_FAILURES))
        report_event(keeping.tag,
                     "%d fallos de password desde %s en el ultimo dia; sus intentos van ahora "
                     "cada %s s",
                     address_failures, address_of(keeping.tag.peer).c_str(),
                     seconds_text(guess_pause(address_failures, FREE_ADDRESS_FAILURES, pauses.first,
                                              pauses.address_most))
                         .c_str());
}

// CHECK_PASSWORD: compares the session's hash with the identifier's stored one (its password's
// or its code's), in constant time, at most twice (the second after another session's
// registration came first).
ChannelMessage check_password(Keeping* keeping, ChannelMessage* request) {
    std::string hash;
    if (keeping->stage != Stage::IDENTIFIED || keeping->secret == Secret::NEW ||
        keeping->code_accepted || keeping->checks >= 2)
        return refusal(*keeping, "un password fuera de turno");
    if (!request->take(&hash, PASSWORD_HASH_MAX) || !request->finished())
        return refusal(*keeping, "un password no valido");
    ++keeping->checks;
    // The session waits for the check while it lives: its end, or anything it sends, ends the
    // wait.
    int channel = keeping->channel;
    auto alive = [channel] {
        struct pollfd ready = {channel, POLLIN, 0};
        return poll(&ready, 1, 0) == 0;
    };
    const std::string& identifier = keeping->tag.identifier;
    std::string address = address_of(keeping->tag.peer);
    const GuessPauses& pauses = keeping->options.pauses;
    if (!keeping->guesses.begin_check(identifier, address, pauses, alive))
        return reply(Reply::WRONG);
    bool matches = hash.size() == keeping->hash.size() &&
                   memeql_sec(hash.data(), keeping->hash.data(), hash.size()) != 0 &&
                   keeping->secret != Secret::NONE;
    int address_failures = 0;
    int failures =
        keeping->guesses.end_check(identifier, address, matches, pauses, alive, &address_failures);
    if (!matches) {
        report_failures(*keeping, failures, address_failures);
        return reply(Reply::WRONG);
    }
    if (keeping->secret == Secret::CODE) {
        keeping->code_accepted = true;
        report_event(keeping->tag, "codigo de alta correcto");
        return reply(Reply::CODE_ACCEPTED).put(static_cast<int64_t>(keeping->code_reset ? 1 : 0));
    }
    sign_in(keeping);
    return reply(Reply::DONE);
}

// Registers hash as the identifier's password in place of the code that the session matched,
// which is then spent; while the accounts' lock is held, so that --altas and another session
// with the same code come before or after. Returns what register_password returns
// (PASSWORD_TAKEN also when the code was spent or replaced meanwhile).
int register_by_code(Keeping* keeping, const std::string& hash) {
    Disk& disk = keeping->accounts;
    const std::string& root = keeping->accounts_root;
    const std::string& identifier = keeping->tag.identifier;
    int lock = lock_accounts(disk, root);
    if (lock < 0)
        return PASSWORD_FAILED;
    EnrolmentCode code;
    int coded = read_code(disk, root, identifier, &code);
    int registered = coded < 0 ? PASSWORD_FAILED : PASSWORD_TAKEN;
    // The old password, which a reset whose removal failed may have left, gives way.
    if (coded == 1 && code.hash == keeping->hash)
        registered = remove_password(disk, root, identifier) < 0
                         ? PASSWORD_FAILED
                         : register_password(disk, root, identifier, hash);
    if (registered == PASSWORD_REGISTERED && spend_code(disk, root, identifier) < 0) {
        // A code left in place would keep the new password from counting.
        remove_password(disk, root, identifier);
        registered = PASSWORD_FAILED;
    }
    int saved = errno;
    disk.close(lock);
    errno = saved;
    return registered;
}

// REGISTER_PASSWORD: keeps the session's hash as the identifier's first password (or, after its
// enrolment code matched, as its new one), unless another session registered one first, whose
// setting it then answers.
ChannelMessage register_hash(Keeping* keeping, ChannelMessage* request) {
    std::string hash;
    bool by_code = keeping->secret == Secret::CODE && keeping->code_accepted;
    if (keeping->stage != Stage::IDENTIFIED || (keeping->secret != Secret::NEW && !by_code) ||
        keeping->registered)
        return refusal(*keeping, "un password nuevo fuera de turno");
    if (!request->take(&hash, PASSWORD_HASH_MAX) || !request->finished() || !well_formed_hash(hash))
        return refusal(*keeping, "un password nuevo no valido");
    keeping->registered = true;
    int room = leaves_floor(*keeping, 0);
    if (room <= 0) {
        uncount_new_identifier(keeping);
        return no_room(keeping, room);
    }
    int registered = by_code ? register_by_code(keeping, hash)
                             : register_password(keeping->accounts, keeping->accounts_root,
                                                 keeping->tag.identifier, hash);
    if (registered == PASSWORD_REGISTERED) {
        if (by_code)
            report_event(keeping->tag, "codigo de alta gastado");
        keeping->registered_new = true;
        sign_in(keeping);
        return reply(Reply::DONE);
    }
    // The identifier is not this session's new one: another registered it first, or it failed.
    uncount_new_identifier(keeping);
    if (registered == PASSWORD_TAKEN &&
        read_password(keeping->accounts, keeping->accounts_root, keeping->tag.identifier,
                      &keeping->hash) == 1) {
        keeping->secret = Secret::PASSWORD;
        keeping->code_accepted = false;
        return reply(Reply::TAKEN).put(password_setting(keeping->hash));
    }
    return failure();
}

// Tells the report that the identifier has no room for size bytes more, and returns the reply
// that says so.
ChannelMessage over_quota(const Keeping& keeping, int64_t size) {
    report_event(keeping.tag,
                 "sin espacio en su identificador: %lld bytes en sus versiones, "
                 "%lld en esta entrega y %lld mas, de %lld (-q)",
                 static_cast<long long>(keeping.held), static_cast<long long>(keeping.staged_bytes),
                 static_cast<long long>(size), static_cast<long long>(keeping.options.quota));
    return reply(Reply::OVER_QUOTA);
}

// Returns what the identifier has on file in folder, as the student is told it: its latest
// version, or that it has none (but to a student registering now, who was told it is the first
// time); an empty text when that cannot be read (the hand-in goes on).
std::string on_file(const Keeping& keeping, const std::string& folder) {
    int latest = 0;
    VersionRecord record;
    if (latest_version(keeping.disk, folder, &latest) < 0)
        return "";
    if (latest == 0)
        return keeping.registered ? "" : NOTHING_ON_FILE;
    return read_version(keeping.disk, folder, latest, &record) == 0 ? on_file_text(record) : "";
}

// OPEN_STAGING: makes the identifier's folder and a staging folder in it, while the disk keeps
// its free space and the identifier has room left; answers the bytes the identifier's versions
// will hold beside a new one (0 without a quota) and what it has on file.
ChannelMessage open_staging(Keeping* keeping, ChannelMessage* request) {
    if (keeping->stage != Stage::SIGNED_IN || !request->finished())
        return refusal(*keeping, "la carpeta de la entrega fuera de turno");
    int room = leaves_floor(*keeping, 0);
    if (room <= 0)
        return no_room(keeping, room);
    const ServerOptions& options = keeping->options;
    std::string folder = identifier_folder(*keeping);
    if (make_identifier_folder(keeping->disk, options.folder, keeping->tag.identifier) < 0) {
        int saved = errno;
        report_event(keeping->tag, "no se puede usar la carpeta %s: %s", folder.c_str(),
                     strerror(saved));
        errno = saved;
        return failure();
    }
    if (options.quota > 0 && held_bytes(keeping->disk, folder, options.keep, &keeping->held) < 0)
        return failure();
    // Not even an empty file is staged for an identifier already at or over its quota (the
    // staff may have lowered it).
    if (options.quota > 0 && keeping->held >= options.quota) {
        keeping->stage = Stage::FINISHED;
        return over_quota(*keeping, 0);
    }
    auto staged = std::make_unique<StagedVersion>(keeping->disk, folder);
    if (staged->open() < 0)
        return failure();
    keeping->staged = std::move(staged);
    keeping->created.assign(options.files.size(), false);
    keeping->announced.assign(options.files.size(), 0);
    keeping->stage = Stage::STAGING;
    return reply(Reply::DONE).put(keeping->held).put(on_file(*keeping, folder));
}

// CREATE_FILE: creates the course's file of the position asked for, once, in the staging folder,
// for the size the client announced, when it fits the identifier's quota beside what it holds
// and leaves the disk its free space. Its handle goes with the reply: attached as a descriptor on
// a disk whose handles are ones, else as a number.
ChannelMessage create_file(Keeping* keeping, ChannelMessage* request, int* attached) {
    int64_t index = -1, size = -1;
    if (keeping->stage != Stage::STAGING || !request->take(&index) || !request->take(&size) ||
        !request->finished() || index < 0 ||
        static_cast<size_t>(index) >= keeping->created.size() ||
        keeping->created[static_cast<size_t>(index)])
        return refusal(*keeping, "un fichero que no le toca");
    const ServerOptions& options = keeping->options;
    if (size < 0 || size > options.file_max)
        return refusal(*keeping, "un fichero de un tamano que no se admite");
    auto position = static_cast<size_t>(index);
    keeping->created[position] = true;
    if (options.quota > 0 && size > options.quota - keeping->held - keeping->staged_bytes)
        return over_quota(*keeping, size);
    int room = leaves_floor(*keeping, size);
    if (room <= 0)
        return no_room(keeping, room);
    const char* requested = options.files[position];
    int handle = keeping->staged->create_file(stored_name(requested));
    if (handle < 0)
        return failure();
    keeping->announced[position] = size;
    keeping->staged_bytes += size;
    if (keeping->disk.handles_are_descriptors()) {
        *attached = handle;
        return reply(Reply::DONE).put(static_cast<int64_t>(-1));
    }
    return reply(Reply::DONE).put(static_cast<int64_t>(handle));
}

// Returns true when every one of the course's files has been created in the staging folder.
bool all_created(const Keeping& keeping) {
    for (bool made : keeping.created)
        if (!made)
            return false;
    return true;
}

// Returns the name of the storage folder, which names the assignment.
std::string assignment_name(const ServerOptions& options) {
    std::string folder = options.folder;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder.substr(folder.find_last_of('/') + 1);
}

// Runs the course's check over the staged folder within left, telling the session each place
// in the queue. Returns how it ended.
CheckRun check_staged(Keeping* keeping, std::chrono::milliseconds left) {
    const ServerOptions& options = keeping->options;
    int staged = keeping->disk.open_folder(keeping->staged->path());
    if (staged < 0) {
        CheckRun run;
        run.output =
            std::string("No se pudo abrir la entrega para comprobarla: ") + strerror(errno) + "\n";
        return run;
    }
    int channel = keeping->channel;
    auto told = [channel](int place, std::chrono::milliseconds expected) {
        send_message(channel, ChannelMessage(static_cast<unsigned char>(Reply::QUEUED))
                                  .put(static_cast<int64_t>(place))
                                  .put(static_cast<int64_t>(expected.count())));
    };
    const SessionTag& tag = keeping->tag;
    auto starting = [&tag] { report_event(tag, "comprobacion empezada"); };
    CheckRun run = check_in_turn(options, keeper_check_queue(options),
                                 {tag.identifier, assignment_name(options)}, staged, left, channel,
                                 told, starting);
    close(staged);
    return run;
}

// RUN_CHECK: runs the course's check, once, over the staged files, once every one has been
// created, within the time the session says it has left (no more than its limit).
ChannelMessage run_check_request(Keeping* keeping, ChannelMessage* request) {
    const ServerOptions& options = keeping->options;
    int64_t left = 0;
    if (keeping->stage != Stage::STAGING || options.check.empty() || keeping->checked ||
        !all_created(*keeping) || !request->take(&left) || !request->finished() || left <= 0)
        return refusal(*keeping, "una comprobacion fuera de turno");
    left = std::min<int64_t>(left, options.session_limit.count());
    keeping->checked = true;
    keeping->check = check_staged(keeping, std::chrono::milliseconds(left));
    const CheckRun& run = keeping->check;
    report_event(keeping->tag, "comprobacion %s, en %.1f s", verdict_words(run).c_str(),
                 static_cast<double>(run.took.count()) / 1000);
    return reply(Reply::CHECKED)
        .put(static_cast<int64_t>(run.end))
        .put(run.limit)
        .put(static_cast<int64_t>(run.took.count()))
        .put(run.output);
}

// Returns true when text is a SHA-256 as sha256sum prints it.
bool is_digest(const std::string& text) {
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Returns true when text holds no control character: the session escaped them all.
bool is_escaped_line(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    return true;
}

// Reads the comment and each file's size and SHA-256 of a COMMIT into record. Returns false
// when they are not what the course's files and limits allow.
bool read_commit(const Keeping& keeping, ChannelMessage* request, VersionRecord* record) {
    const ServerOptions& options = keeping.options;
    if (!request->take(&record->comment, COMMENT_MAX) || !is_escaped_line(record->comment))
        return false;
    for (const char* requested : options.files) {
        VersionFile file;
        file.name = stored_name(requested);
        if (!request->take(&file.size) || file.size < 0 || file.size > options.file_max ||
            !request->take(&file.sha256, 64) || !is_digest(file.sha256))
            return false;
        record->files.push_back(file);
    }
    return request->finished();
}

// Tells whether every file of record is in the staging folder with the size the session gave:
// a session may write what it likes into its own files, but no more than it says, which the
// quota counts. Returns 1, 0 when one is not, or -1 with errno set when one cannot be looked at.
int sizes_match(Keeping* keeping, const VersionRecord& record) {
    for (const VersionFile& file : record.files) {
        Disk::Status status;
        if (keeping->disk.status_of(keeping->staged->path() + "/" + file.name, &status) < 0)
            return -1;
        if (status.kind != Disk::Kind::FILE || status.size != file.size)
            return 0;
    }
    return 1;
}

// COMMIT: turns the staged files into the identifier's next version; answers its number, time,
// the minutes it came after the identifier's due date (0: on time), and its receipt signed with
// the keeper's key.
ChannelMessage commit(Keeping* keeping, ChannelMessage* request) {
    if (keeping->stage != Stage::STAGING)
        return refusal(*keeping, "una entrega fuera de turno");
    if (!all_created(*keeping))
        return refusal(*keeping, "una entrega sin todos sus ficheros");
    const ServerOptions& options = keeping->options;
    if (!options.check.empty() && !keeping->checked)
        return refusal(*keeping, "una entrega sin comprobar");
    if (options.check_refuses && keeping->check.end != CheckEnd::PASSED)
        return refusal(*keeping, "una entrega que no paso la comprobacion");
    VersionRecord record;
    record.identifier = keeping->tag.identifier;
    record.client = keeping->tag.peer;
    if (!read_commit(*keeping, request, &record))
        return refusal(*keeping, "una entrega mal formada");
    if (keeping->checked) {
        record.checked = true;
        record.check_verdict = verdict_words(keeping->check);
        record.check_milliseconds = keeping->check.took.count();
        record.check_output = keeping->check.output;
    }
    for (size_t i = 0; i < record.files.size(); ++i)
        if (record.files[i].size != keeping->announced[i])
            return refusal(*keeping, "una entrega cuyos ficheros no tienen el tamano anunciado");
    int sizes = sizes_match(keeping, record);
    if (sizes == 0)
        return refusal(*keeping, "una entrega cuyos ficheros no tienen el tamano que dice");
    keeping->stage = Stage::FINISHED;
    if (sizes < 0) {
        int saved = errno;
        keeping->staged.reset();
        errno = saved;
        return failure();
    }
    int room = leaves_floor(*keeping, 0);
    if (room <= 0)
        return no_room(keeping, room);
    record.extended = keeping->extended;
    VersionPolicy policy{options.keep, options.quota, keeping->dates.due};
    int committed = keeping->staged->commit(&record, policy);
    int saved = errno;
    keeping->staged.reset();
    errno = saved;
    if (committed == COMMIT_OVER_QUOTA)
        return reply(Reply::OVER_QUOTA);
    if (committed == COMMIT_UNCERTAIN)
        return reply(Reply::UNCERTAIN)
            .put(static_cast<int64_t>(record.number))
            .put(static_cast<int64_t>(saved));
    if (committed != 0)
        return failure();
    const std::string body = receipt_text(record, options.title, sha256_of(record_text(record)));
    return reply(Reply::DONE)
        .put(static_cast<int64_t>(record.number))
        .put(static_cast<int64_t>(record.committed))
        .put(record.minutes_late)
        .put(signed_receipt(body, sign_text(keeper_signing_key(), body)));
}

// DISCARD: removes the staging folder, if one is open.
ChannelMessage discard(Keeping* keeping, ChannelMessage* request) {
    if (!request->finished())
        return refusal(*keeping, "un descarte mal formado");
    keeping->staged.reset();
    if (keeping->stage == Stage::STAGING)
        keeping->stage = Stage::FINISHED;
    return reply(Reply::DONE);
}

// SIGN_HANDSHAKE: signs the session's TLS handshake with the server's private key, once, before
// anything else, for a server with TLS.
ChannelMessage sign_handshake_request(Keeping* keeping, ChannelMessage* request) {
    if (keeping->options.tls.key.empty())
        return refusal(*keeping, "una firma sin cifrado");
    if (keeping->handshake_signed)
        return refusal(*keeping, "una segunda firma del saludo cifrado");
    if (keeping->stage != Stage::ANONYMOUS)
        return refusal(*keeping, "una firma del saludo cifrado tras el identificador");
    keeping->handshake_signed = true;
    int64_t kind = 0;
    std::string bytes, signature;
    if (!request->take(&kind) || !request->take(&bytes, HANDSHAKE_SIGNATURE_MAX) ||
        !request->finished())
        return refusal(*keeping, "una firma mal formada");
    int made = sign_handshake(keeping->options.tls, static_cast<HandshakeSigning>(kind), bytes,
                              &signature);
    if (made == 0)
        return refusal(*keeping, "una firma que no es la de un saludo cifrado");
    if (made < 0) {
        errno = EPROTO;
        return failure();
    }
    return reply(Reply::DONE).put(signature);
}

// Returns the keeper's reply to request, with the descriptor it carries in attached.
ChannelMessage answer(Keeping* keeping, ChannelMessage* request, int* attached) {
    switch (static_cast<Request>(request->kind())) {
    case Request::IDENTIFY:
        return identify(keeping, request);
    case Request::CHECK_PASSWORD:
        return check_password(keeping, request);
    case Request::REGISTER_PASSWORD:
        return register_hash(keeping, request);
    case Request::OPEN_STAGING:
        return open_staging(keeping, request);
    case Request::CREATE_FILE:
        return create_file(keeping, request, attached);
    case Request::RUN_CHECK:
        return run_check_request(keeping, request);
    case Request::COMMIT:
        return commit(keeping, request);
    case Request::DISCARD:
        return discard(keeping, request);
    case Request::SIGN_HANDSHAKE:
        return sign_handshake_request(keeping, request);
    }
    return refusal(*keeping, "una peticion desconocida");
}

} // namespace

void serve_session(int channel, const ServerOptions& options, Disk& disk, const SessionTag& tag,
                   NewIdentifiers& registrations, std::atomic<bool>* signed_in, Guesses& guesses,
                   Disk* accounts) {
    Keeping keeping(channel, options, disk, accounts != nullptr ? *accounts : disk, tag,
                    registrations, guesses, signed_in);
    if (send_message(channel, settings_message(options)) < 0)
        return;
    ChannelMessage request;
    // A descriptor that the session attaches is never taken: receive_message closes it.
    while (receive_message(channel, &request) == 1) {
        int attached = -1;
        ChannelMessage response = answer(&keeping, &request, &attached);
        int sent = send_message(channel, response, attached);
        if (attached >= 0)
            disk.close(attached);
        if (sent < 0 || response.kind() == static_cast<unsigned char>(Reply::REFUSED))
            break;
    }
    uncount_new_identifier(&keeping);
}
