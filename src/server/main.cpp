// ondrevia-server: the submission server. It listens for the students' clients and serves each
// connection in a process of its own, up to -n at once, each within its time limits. Every exit
// of the process is here.
#include "protocol/tls/library.h"
#include "server/check/check_group.h"
#include "server/check/check_setup.h"
#include "server/listen/listener.h"
#include "server/listen/session_program.h"
#include "server/listen/sessions.h"
#include "server/listen/signals.h"
#include "server/listen/tls_files.h"
#include "server/options.h"
#include "server/own_certificate.h"
#include "server/report.h"
#include "server/report_budget.h"
#include "server/store/enrolment.h"
#include "server/store/export.h"
#include "server/store/guesses.h"
#include "server/store/layout.h"
#include "server/store/listing.h"
#include "server/store/passwords.h"
#include "server/store/receipts.h"
#include "server/store/signing_key.h"
#include "server/store/storage.h"
#include "server/store/storage_disk.h"
#include "server/store/storage_folder.h"
#include "server/summary.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Lets the server start as many sessions' processes as the system allows its user, and says so
// when that may be fewer than -n.
static void raise_process_limit(int max_sessions) {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NPROC, &limit) != 0)
        return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NPROC, &limit);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= static_cast<rlim_t>(max_sessions))
        report_server("aviso: el limite de procesos del usuario (%llu) puede no bastar para %d "
                      "sesiones a la vez",
                      static_cast<unsigned long long>(limit.rlim_cur), max_sessions);
}

// Tells whether path names its folder through a symbolic link, and then sets resolved to the
// folder's own path. Returns true when it does.
static bool named_through_link(const char* path, std::string* resolved) {
    struct stat status;
    if (lstat(path, &status) != 0 || !S_ISLNK(status.st_mode))
        return false;
    char* real = realpath(path, nullptr);
    if (real == nullptr)
        return false;
    *resolved = real;
    free(real);
    return true;
}

// Returns the group that name gives (a group's name or its number), or -1 when it gives none.
static gid_t group_named(const char* name) {
    char* end = nullptr;
    errno = 0;
    unsigned long number = strtoul(name, &end, 10);
    if (isdigit(static_cast<unsigned char>(name[0])) && *end == '\0' && errno == 0 &&
        number < static_cast<unsigned long>(static_cast<gid_t>(-1)))
        return static_cast<gid_t>(number);
    const struct group* entry = getgrnam(name);
    return entry == nullptr ? static_cast<gid_t>(-1) : entry->gr_gid;
}

// Returns true when this process may give its files to group: it is one of the process's
// groups, or the process may give them to any.
static bool may_give_to(gid_t group) {
    if (geteuid() == 0 || getegid() == group)
        return true;
    std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
    int count = getgroups(static_cast<int>(groups.size()), groups.data());
    return count >= 0 &&
           std::find(groups.begin(), groups.begin() + count, group) != groups.begin() + count;
}

// Gives the storage to the staff's group of -G. Returns 0, or -1 after saying why not.
static int share_with_staff(Disk& disk, const ServerOptions& options) {
    gid_t group = group_named(options.staff_group);
    if (group == static_cast<gid_t>(-1)) {
        report_server("el grupo del profesorado %s no existe", options.staff_group);
        return -1;
    }
    if (!may_give_to(group)) {
        report_server("el usuario del servidor no es del grupo %s y no puede darle las entregas "
                      "(SupplementaryGroups=%s en la unidad)",
                      options.staff_group, options.staff_group);
        return -1;
    }
    std::string refusal;
    if (share_storage_folder(disk, options.folder, group, &refusal) < 0) {
        report_server("%s", refusal.c_str());
        return -1;
    }
    return 0;
}

// Returns the lines of the summary joined with "; ".
static std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += (text.empty() ? "" : "; ") + line;
    return text;
}

// How open_folder takes a folder: made when it is missing and made ready, for a server to use;
// or only looked at, for --comprobar.
enum class FolderUse { SERVE, INSPECT };

// Takes the folder itself when *path names it through a link (into resolved, which *path then
// points into) and opens its disk, once nobody but the server's user may change it: to SERVE,
// after making it when missing (and its password folder, as check_storage_folder does); to
// INSPECT, changing nothing. Returns the disk, or null after reporting why not.
static std::unique_ptr<Disk> open_folder(const char** path, std::string* resolved, FolderUse use) {
    if (use == FolderUse::SERVE && mkdir(*path, FOLDER_MODE) < 0 && errno != EEXIST) {
        report_server("No se puede crear la carpeta %s: %s", *path, strerror(errno));
        return nullptr;
    }
    // The staff may name the folder through a link of theirs (a service's state folder often is
    // one); the store follows none, so it is given the folder itself.
    if (named_through_link(*path, resolved))
        *path = resolved->c_str();
    std::unique_ptr<Disk> disk = open_storage_disk(*path);
    if (!disk) {
        report_server("no se puede abrir la carpeta %s: %s", *path, strerror(errno));
        return nullptr;
    }
    // Before anything in it is trusted.
    std::string refusal;
    int checked = use == FolderUse::SERVE ? check_storage_folder(*disk, *path, &refusal)
                                          : inspect_storage_folder(*disk, *path, &refusal);
    if (checked < 0) {
        report_server("%s", refusal.c_str());
        return nullptr;
    }
    return disk;
}

// Checks the storage folder as the server would take it, without making or changing anything:
// a folder still missing will be made at start-up. Returns 0, or -1 after reporting what is
// wrong.
static int inspect_folder(const char* folder) {
    struct stat status;
    if (lstat(folder, &status) != 0 && errno == ENOENT) {
        printf("la carpeta de entregas %s no existe: se creara al arrancar\n", folder);
        return 0;
    }
    std::string resolved;
    if (!open_folder(&folder, &resolved, FolderUse::INSPECT))
        return -1;
    printf("carpeta de entregas %s: del usuario del servidor y solo el la modifica\n", folder);
    return 0;
}

// --comprobar: says on standard output what the server would do with options, whose command
// line and files have been read. Returns the exit status.
static int check_configuration(const ServerOptions& options) {
    if (inspect_folder(options.folder) < 0)
        return 1;
    printf("escucharia en %s:%d; hasta %d sesiones a la vez, %s s por sesion, %s s por "
           "respuesta\n",
           options.address_text, options.port, options.max_sessions,
           seconds_text(options.session_limit).c_str(), seconds_text(options.answer_limit).c_str());
    for (const std::string& line : settings_summary(options, true))
        printf("%s\n", line.c_str());
    if (!options.check.empty())
        printf("%s\n", check_groups_text(inspect_check_groups()).c_str());
    for (const std::string& warning : settings_warnings(options, time(nullptr)))
        printf("%s\n", warning.c_str());
    printf("configuracion correcta\n");
    return fflush(stdout) == 0 ? 0 : 1;
}

// Returns the start-up line's words for how a first password is set.
static const char* registration_text(const ServerOptions& options) {
    if (codes_required(options))
        return "el primer password de cada alumno de la lista necesita su codigo de alta";
    if (roster_given(options))
        return "registro libre (--libre): el primero que llega con un identificador de la lista "
               "pone su password";
    return "registro libre, sin lista: el primero que llega con un identificador pone su "
           "password";
}

int main(int argc, char** argv) {
    // Named before its first line, so that every session's line names this run.
    const std::string run = start_report_run();
    // OpenSSL starts as in each session's process, so that what the files of -c and -K are
    // checked with at the start is what every session takes them with.
    if (start_tls_library() < 0) {
        report_server("no se puede preparar el cifrado");
        return 1;
    }
    ServerOptions options;
    int parsed = parse_server_options(argc, argv, &options);
    if (parsed != 0)
        return parsed > 0 ? 0 : 1;
    if (options.checking)
        return check_configuration(options);
    if (options.certificate_folder != nullptr) {
        std::string why;
        if (make_own_certificate(options.certificate_folder, options.files, &why) == 0)
            return 0;
        report_server("%s", why.c_str());
        return 1;
    }
    if (options.listing) {
        // A listing that misses anything ends with status 1, after saying what on its own line.
        std::vector<std::string> errors;
        std::string summary;
        int listed = print_listing(options.folder, options.roster, options.files,
                                   options.missing_only, stdout, &errors, &summary);
        for (const std::string& error : errors)
            report_server("%s", error.c_str());
        if (!summary.empty())
            fprintf(stderr, "%s\n", summary.c_str());
        return listed == 0 ? 0 : 1;
    }
    if (options.exporting) {
        std::vector<std::string> errors;
        std::string summary;
        int exported = export_versions(options.folder, options.export_request, &summary, &errors);
        for (const std::string& error : errors)
            report_server("%s", error.c_str());
        if (exported == 0)
            fprintf(stderr, "%s\n", summary.c_str());
        return exported == 0 ? 0 : 1;
    }
    if (options.public_key || options.receipt != nullptr || options.chain != nullptr) {
        std::vector<std::string> errors;
        int status = 1;
        if (options.public_key)
            status = print_public_key(options.folder, stdout, &errors) == 0 ? 0 : 1;
        else if (options.receipt != nullptr)
            status =
                static_cast<int>(check_receipt(options.folder, options.receipt, stdout, &errors));
        else
            status = static_cast<int>(check_chain(options.folder, options.chain, stdout, &errors));
        for (const std::string& error : errors)
            report_server("%s", error.c_str());
        return fflush(stdout) == 0 && !ferror(stdout) ? status : 1;
    }
    // From here on the report's lines are bounded, the sessions' with the rest.
    int report_budget = share_report_budget();
    if (report_budget < 0) {
        report_server("no se puede preparar el limite del informe: %s", strerror(errno));
        return 1;
    }
    std::string tls_failure;
    if (load_tls_files(&options, &tls_failure) < 0) {
        report_server("%s", tls_failure.c_str());
        return 1;
    }
    std::string resolved, accounts_resolved;
    std::unique_ptr<Disk> storage = open_folder(&options.folder, &resolved, FolderUse::SERVE);
    if (!storage)
        return 1;
    Disk& disk = *storage;
    std::unique_ptr<Disk> shared;
    if (options.accounts != nullptr &&
        !(shared = open_folder(&options.accounts, &accounts_resolved, FolderUse::SERVE)))
        return 1;
    Disk& accounts = shared ? *shared : disk;
    if (options.issuing) {
        // Beside running servers: the codes have a lock of their own, which a keeper takes too
        // while it registers a password by a code.
        std::vector<std::string> errors;
        int issued = issue_codes(accounts, accounts_root(options), options.roster, options.issued,
                                 options.code_days, stdout, &errors);
        for (const std::string& error : errors)
            report_server("%s", error.c_str());
        return issued == 0 ? 0 : 1;
    }
    // The check's sandbox reaches the staged files through the folder's path.
    std::string refusal, groups_line;
    if (!options.check.empty() && prepare_check(&options, &refusal, &groups_line) < 0) {
        report_server("%s", refusal.c_str());
        return 1;
    }
    // Held for the keeper's life: no second server, and no recovery while an earlier keeper may
    // still commit.
    std::string holder;
    if (lock_storage(disk, options.folder, &holder) < 0) {
        if (errno == EWOULDBLOCK)
            report_server("la carpeta %s ya la usa otro servidor (proceso %s); este no arranca",
                          options.folder, holder.empty() ? "desconocido" : holder.c_str());
        else
            report_server("no se puede reservar la carpeta %s: %s", options.folder,
                          strerror(errno));
        return 1;
    }
    if (recover_storage(disk, options.folder) < 0) {
        report_server("no se puede leer la carpeta %s: %s", options.folder, strerror(errno));
        return 1;
    }
    // Shared accounts may hold another server's registration in flight: only an own folder is
    // rid of what a crash left.
    if (!shared)
        remove_unfinished_passwords(disk, options.folder);
    if (keeper_guesses().keep_on(accounts, accounts_root(options)) < 0)
        report_server("aviso: no se pueden leer los fallos de password guardados: %s; se cuentan "
                      "desde cero",
                      strerror(errno));
    if (load_signing_key(disk, options.folder, &keeper_signing_key()) < 0) {
        report_server("no se puede leer ni crear la clave que firma los justificantes en %s/%s: %s",
                      options.folder, PASSWORD_FOLDER, strerror(errno));
        return 1;
    }
    if (options.staff_group != nullptr && share_with_staff(disk, options) < 0)
        return 1;
    std::string program_path;
    int program = open_session_program(options.certificate_file != nullptr, &program_path);
    if (program < 0) {
        report_server("no se puede abrir el programa de las sesiones %s: %s", program_path.c_str(),
                      strerror(errno));
        return 1;
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        report_server("no se puede abrir /dev/null: %s", strerror(errno));
        return 1;
    }
    int wake = install_server_signals();
    if (wake < 0) {
        report_server("no se pueden preparar las senales: %s", strerror(errno));
        return 1;
    }
    int port = 0;
    int listener = open_listener(options, &port);
    if (listener < 0)
        return 1;
    std::vector<std::string> summary = settings_summary(options, false);
    if (!groups_line.empty())
        summary.push_back(groups_line);
    report_server("escuchando en %s:%d;%s entregas en %s; hasta %d sesiones a la vez, %s s por "
                  "sesion, %s s por respuesta; %s; %s",
                  options.address_text, port,
                  options.tls.chain.empty() ? "" : " solo conexiones cifradas;", options.folder,
                  options.max_sessions, seconds_text(options.session_limit).c_str(),
                  seconds_text(options.answer_limit).c_str(), joined(summary).c_str(),
                  registration_text(options));
    for (const std::string& warning : settings_warnings(options, time(nullptr)))
        report_server("%s", warning.c_str());
    raise_process_limit(options.max_sessions);
    return serve_sessions(listener, wake, std::make_shared<const ServerOptions>(options),
                          SessionStart{program, null, report_budget, disk, run, shared.get()});
}
