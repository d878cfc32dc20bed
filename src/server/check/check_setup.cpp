#include "server/check/check_setup.h"

#include "server/check/check_group.h"
#include "server/check/launcher.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// What the start-up runs in the sandbox.
constexpr const char* TRIAL_PROGRAM = "/usr/bin/true";

// Returns ": " and the first line of output without its closing point, or nothing when output
// has none.
static std::string first_line(const std::string& output) {
    std::string line = output.substr(0, output.find('\n'));
    if (!line.empty() && line.back() == '.')
        line.pop_back();
    return line.empty() ? "" : ": " + line;
}

int prepare_check(ServerOptions* options, std::string* refusal, std::string* groups_line) {
    std::string& program = options->check[0];
    char real[PATH_MAX];
    struct stat status;
    // A program that is there but not a regular file leaves no errno of its own.
    errno = 0;
    if (realpath(program.c_str(), real) == nullptr || stat(real, &status) != 0 ||
        !S_ISREG(status.st_mode) || access(real, X_OK) != 0) {
        *refusal = "No se puede ejecutar el programa de la comprobacion (-x) " + program + ": " +
                   strerror(errno != 0 ? errno : EACCES);
        return -1;
    }
    program = real;
    int folder = open(options->folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        *refusal =
            std::string("No se puede abrir la carpeta ") + options->folder + ": " + strerror(errno);
        return -1;
    }
    // Before the first session: the server may move into a group of its own.
    CheckGroups& groups = server_check_groups();
    groups = prepare_check_groups();
    *groups_line = check_groups_text(groups);
    CheckRun trial =
        run_check({TRIAL_PROGRAM}, options->check_limits, groups, {"prueba", "prueba"}, folder);
    close(folder);
    if (trial.end == CheckEnd::PASSED)
        return 0;
    *refusal =
        "No se puede aislar la comprobacion (-x) en esta maquina: " + std::string(SANDBOX_PROGRAM) +
        " no prepara su espacio aislado" + first_line(trial.output) +
        ". El servidor no ejecuta comprobaciones sin aislar; no arranca.";
    return -1;
}
