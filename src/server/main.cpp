// ondrevia-server: the submission server. It listens for the students' clients and serves each
// connection in a process of its own, up to -n at once, each within its time limits. Every exit
// of the process is here.
#include "server/listen/listener.h"
#include "server/listen/session_program.h"
#include "server/listen/sessions.h"
#include "server/listen/signals.h"
#include "server/options.h"
#include "server/report.h"
#include "server/store/enrolment.h"
#include "server/store/guesses.h"
#include "server/store/listing.h"
#include "server/store/passwords.h"
#include "server/store/storage.h"
#include "server/store/storage_disk.h"
#include "server/store/storage_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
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

// Returns the start-up line's words for how a first password is set.
static const char* registration_text(const ServerOptions& options) {
    if (codes_required(options))
        return "el primer password de cada alumno de la lista necesita su codigo de alta";
    if (options.roster_given)
        return "registro libre (--libre): el primero que llega con un identificador de la lista "
               "pone su password";
    return "registro libre, sin lista: el primero que llega con un identificador pone su "
           "password";
}

// Makes the folder *path when it is missing, takes the folder itself when *path names it through
// a link (into resolved, which *path then points into) and opens its disk, once nobody but the
// server's user may change it. Returns the disk, or null after reporting why not.
static std::unique_ptr<Disk> open_folder(const char** path, std::string* resolved) {
    if (mkdir(*path, FOLDER_MODE) < 0 && errno != EEXIST) {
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
    if (check_storage_folder(*disk, *path, &refusal) < 0) {
        report_server("%s", refusal.c_str());
        return nullptr;
    }
    return disk;
}

int main(int argc, char** argv) {
    ServerOptions options;
    if (parse_server_options(argc, argv, &options) < 0)
        return 1;
    if (options.listing) {
        // A listing that misses anything ends with status 1, after saying what on its own line.
        std::vector<std::string> errors;
        int listed = print_listing(options.folder, options.roster, stdout, &errors);
        for (const std::string& error : errors)
            report_server("%s", error.c_str());
        return listed == 0 ? 0 : 1;
    }
    std::string resolved, accounts_resolved;
    std::unique_ptr<Disk> storage = open_folder(&options.folder, &resolved);
    if (!storage)
        return 1;
    Disk& disk = *storage;
    std::unique_ptr<Disk> shared;
    if (options.accounts != nullptr &&
        !(shared = open_folder(&options.accounts, &accounts_resolved)))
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
    std::string program_path;
    int program = open_session_program(&program_path);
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
    report_server("escuchando en %s:%d; entregas en %s; hasta %d sesiones a la vez, %s s por "
                  "sesion, %s s por respuesta; %s",
                  options.address_text, port, options.folder, options.max_sessions,
                  seconds_text(options.session_limit).c_str(),
                  seconds_text(options.answer_limit).c_str(), registration_text(options));
    raise_process_limit(options.max_sessions);
    return serve_sessions(listener, wake, options, SessionStart{program, null, disk, shared.get()});
}
