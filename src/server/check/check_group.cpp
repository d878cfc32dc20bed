#include "server/check/check_group.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

// Where the kernel's hierarchies are mounted.
constexpr const char* GROUPS_ROOT = "/sys/fs/cgroup";
constexpr const char* MEMORY_ROOT = "/sys/fs/cgroup/memory";
constexpr const char* PIDS_ROOT = "/sys/fs/cgroup/pids";
// Where the kernel says which group each hierarchy holds this process in.
constexpr const char* OWN_GROUPS = "/proc/self/cgroup";
// The leaf of its group that the server moves into on cgroup v2, where a group that gives its
// controllers to its children holds no process of its own.
constexpr const char* SERVER_LEAF = "servidor";
// The first words of every check's group's name; the server's process number and a count follow.
constexpr const char* GROUP_PREFIX = "comprobacion-";
// The most bytes read of one of the kernel's files.
constexpr size_t GROUP_FILE_MAX = 8192;
// The mode of the groups' folders.
constexpr mode_t GROUP_MODE = 0755;
// How long the removal of a group waits for its last processes to go: tries, a pause apart.
constexpr int REMOVAL_TRIES = 300;
constexpr int REMOVAL_PAUSE_MS = 10;

namespace {

// The runs' groups numbered so far, the trial's included.
std::atomic<unsigned> groups_made{0};

// Returns a descriptor of the folder path (absolute, within the kernel's group hierarchies)
// opened a component at a time, following no link, or -1 with errno set.
int open_folder(const std::string& path) {
    int folder = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t start = 0;
    while (folder >= 0 && start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        int next = part == ".." ? -1
                                : openat(folder, part.c_str(),
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int failure = part == ".." ? EINVAL : errno;
        close(folder);
        folder = next;
        errno = failure;
    }
    return folder;
}

// Returns a descriptor of file in folder opened with flags, following no link, or -1.
int open_in(int folder, const char* file, int flags) {
    return openat(folder, file, flags | O_NOFOLLOW | O_CLOEXEC);
}

// Reads the start of the open file into text. Returns 0, or -1 with errno set.
int read_from(int file, std::string* text) {
    char buffer[GROUP_FILE_MAX];
    ssize_t got = pread(file, buffer, sizeof buffer, 0);
    if (got < 0)
        return -1;
    text->assign(buffer, static_cast<size_t>(got));
    return 0;
}

// Reads the start of file in folder into text. Returns 0, or -1 with errno set.
int read_text(int folder, const char* file, std::string* text) {
    int opened = open_in(folder, file, O_RDONLY);
    if (opened < 0)
        return -1;
    int read = read_from(opened, text);
    int failure = errno;
    close(opened);
    errno = failure;
    return read;
}

// Writes text to file in folder, as one write. Returns 0, or -1 with errno set.
int write_text(int folder, const char* file, const std::string& text) {
    int opened = open_in(folder, file, O_WRONLY);
    if (opened < 0)
        return -1;
    ssize_t written = write(opened, text.data(), text.size());
    int failure = errno;
    close(opened);
    errno = failure;
    return written == static_cast<ssize_t>(text.size()) ? 0 : -1;
}

// Writes text to file in folder, where the kernel has that file. Returns 0, or -1 with errno.
int write_if_there(int folder, const char* file, const std::string& text) {
    return write_text(folder, file, text) == 0 || errno == ENOENT ? 0 : -1;
}

// Returns true when the space-separated words of text hold word.
bool holds_word(const std::string& text, const char* word) {
    size_t length = strlen(word);
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n';
        bool ends =
            at + length == text.size() || text[at + length] == ' ' || text[at + length] == '\n';
        if (starts && ends)
            return true;
    }
    return false;
}

// Returns the number after key on its own line of text ("key N"), or 0.
long long counter(const std::string& text, const char* key) {
    std::string line_start = std::string(key) + " ";
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(at, line_start.size(), line_start) == 0)
            return atoll(text.c_str() + at + line_start.size());
        at = end + 1;
    }
    return 0;
}

// Returns the group this process is in for the hierarchy that the kernel names by
// controllers (v1: a list holding "memory" or "pids"; v2: empty) in /proc/self/cgroup, or an
// empty text.
std::string own_group(const char* controller) {
    int file = open(OWN_GROUPS, O_RDONLY | O_CLOEXEC);
    std::string text;
    if (file < 0)
        return "";
    int read = read_from(file, &text);
    close(file);
    if (read < 0)
        return "";
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        // Built by appending: gcc 12 at -O3 sees a false overlap in a literal plus a string.
        std::string names = ",";
        names.append(line, first + 1, second - first - 1).push_back(',');
        std::string sought = ",";
        sought.append(controller).push_back(',');
        bool wanted = *controller == '\0' ? names == ",," : names.find(sought) != std::string::npos;
        if (wanted)
            return line.substr(second + 1);
    }
    return "";
}

// Returns true when path is a mount of the kind magic (a hierarchy of cgroup v1 or v2).
bool mounted_as(const char* path, long magic) {
    struct statfs status;
    return statfs(path, &status) == 0 && status.f_type == magic;
}

// Opens the server's place in the hierarchy mounted at root for controller into *folder and
// names it in *path. Returns true, or false with why set.
bool open_own_place(const char* root, const char* controller, int* folder, std::string* path,
                    std::string* why) {
    std::string group = own_group(controller);
    if (group.empty() || group[0] != '/') {
        *why = std::string(OWN_GROUPS) + " no dice el grupo del servidor";
        return false;
    }
    *path = std::string(root) + (group == "/" ? "" : group);
    *folder = open_folder(*path);
    if (*folder < 0) {
        *why = "no se puede abrir " + *path + ": " + strerror(errno);
        return false;
    }
    return true;
}

// Returns true when the server's user may make groups in folder (named path); else sets why.
bool writable(int folder, const std::string& path, std::string* why) {
    if (faccessat(folder, ".", W_OK, AT_EACCESS) == 0)
        return true;
    *why = "el servidor no puede crear grupos en " + path + ": " + strerror(errno);
    return false;
}

// Closes the descriptor at *descriptor, when there is one, and forgets it.
void close_kept(int* descriptor) {
    if (*descriptor >= 0)
        close(*descriptor);
    *descriptor = -1;
}

// Finds the server's group on cgroup v2 into groups, when /sys/fs/cgroup is one, the group has
// memory and pids to give its children, and the server may write there. Returns true, or false
// with why set.
bool find_unified(CheckGroups* groups, std::string* why) {
    if (!mounted_as(GROUPS_ROOT, CGROUP2_SUPER_MAGIC)) {
        *why = std::string(GROUPS_ROOT) + " no es cgroup v2";
        return false;
    }
    std::string path, controllers;
    int folder = -1;
    if (!open_own_place(GROUPS_ROOT, "", &folder, &path, why))
        return false;
    if (read_text(folder, "cgroup.controllers", &controllers) < 0 ||
        !holds_word(controllers, "memory") || !holds_word(controllers, "pids")) {
        *why = "el grupo " + path + " no tiene los controladores memory y pids";
        close_kept(&folder);
        return false;
    }
    if (!writable(folder, path, why)) {
        close(folder);
        return false;
    }
    groups->hierarchy = GroupHierarchy::UNIFIED;
    groups->memory_parent = folder;
    groups->where = "cgroup v2, en " + path;
    return true;
}

// Finds the server's places in the memory and pids hierarchies of cgroup v1 into groups, when
// both are mounted and the server may write there. Returns true, or false with why set.
bool find_separate(CheckGroups* groups, std::string* why) {
    if (!mounted_as(MEMORY_ROOT, CGROUP_SUPER_MAGIC) ||
        !mounted_as(PIDS_ROOT, CGROUP_SUPER_MAGIC)) {
        *why +=
            std::string("; no hay jerarquias cgroup v1 de memoria y de procesos en ") + GROUPS_ROOT;
        return false;
    }
    std::string memory_path, pids_path, failure;
    int memory = -1, pids = -1;
    bool found = open_own_place(MEMORY_ROOT, "memory", &memory, &memory_path, &failure) &&
                 writable(memory, memory_path, &failure) &&
                 open_own_place(PIDS_ROOT, "pids", &pids, &pids_path, &failure) &&
                 writable(pids, pids_path, &failure);
    if (!found) {
        close_kept(&memory);
        close_kept(&pids);
        *why += "; " + failure;
        return false;
    }
    groups->hierarchy = GroupHierarchy::SEPARATE;
    groups->memory_parent = memory;
    groups->pids_parent = pids;
    groups->where = "cgroup v1, en " + memory_path + " y " + pids_path;
    return true;
}

// Returns groups found as they are, NONE with why when no hierarchy serves.
CheckGroups find_check_groups() {
    CheckGroups groups;
    std::string why;
    if (!find_unified(&groups, &why) && !find_separate(&groups, &why))
        groups.where = why;
    return groups;
}

// Closes the descriptors of groups and makes it NONE, saying why.
void give_up(CheckGroups* groups, const std::string& why) {
    close_kept(&groups->memory_parent);
    close_kept(&groups->pids_parent);
    groups->hierarchy = GroupHierarchy::NONE;
    groups->where = why;
}

// On cgroup v2, moves the server into its leaf and gives memory and pids to the children of its
// group, unless they have them already. Returns 0, or -1 with why set.
int give_controllers(int group, std::string* why) {
    std::string given;
    if (read_text(group, "cgroup.subtree_control", &given) == 0 && holds_word(given, "memory") &&
        holds_word(given, "pids"))
        return 0;
    if (mkdirat(group, SERVER_LEAF, GROUP_MODE) < 0 && errno != EEXIST) {
        *why = std::string("no se puede crear el grupo ") + SERVER_LEAF + ": " + strerror(errno);
        return -1;
    }
    int leaf = openat(group, SERVER_LEAF, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (leaf < 0 || write_text(leaf, "cgroup.procs", "0") < 0) {
        *why = std::string("el servidor no puede pasar a su grupo ") + SERVER_LEAF + ": " +
               strerror(errno);
        if (leaf >= 0)
            close(leaf);
        unlinkat(group, SERVER_LEAF, AT_REMOVEDIR);
        return -1;
    }
    close(leaf);
    if (write_text(group, "cgroup.subtree_control", "+memory +pids") == 0)
        return 0;
    *why = std::string("no se pueden dar memory y pids a los grupos hijos: ") + strerror(errno);
    // Back where it was, as though it had never moved.
    write_text(group, "cgroup.procs", "0");
    unlinkat(group, SERVER_LEAF, AT_REMOVEDIR);
    return -1;
}

// Makes one folder name in parent into *folder. Returns 0, or -1 with errno set.
int make_folder(int parent, const std::string& name, int* folder) {
    if (mkdirat(parent, name.c_str(), GROUP_MODE) < 0)
        return -1;
    *folder = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return *folder < 0 ? -1 : 0;
}

// Sets the limits of group's folders. Returns 0, or -1 with errno set.
int set_limits(const CheckGroup& group, const CheckLimits& limits) {
    std::string memory = std::to_string(limits.memory);
    std::string processes = std::to_string(limits.processes);
    if (group.groups->hierarchy == GroupHierarchy::UNIFIED)
        // With the kill of the whole group at its memory's end: the check ends with it.
        return write_text(group.memory, "memory.max", memory) < 0 ||
                       write_if_there(group.memory, "memory.swap.max", "0") < 0 ||
                       write_if_there(group.memory, "memory.oom.group", "1") < 0 ||
                       write_text(group.memory, "pids.max", processes) < 0
                   ? -1
                   : 0;
    // Memory and swap together: the second can be no lower than the first.
    return write_text(group.memory, "memory.limit_in_bytes", memory) < 0 ||
                   write_if_there(group.memory, "memory.memsw.limit_in_bytes", memory) < 0 ||
                   write_text(group.pids, "pids.max", processes) < 0
               ? -1
               : 0;
}

// Opens the files of group that a run writes and reads. Returns 0, or -1 with errno set.
int open_files(CheckGroup* group) {
    bool unified = group->groups->hierarchy == GroupHierarchy::UNIFIED;
    int pids = unified ? group->memory : group->pids;
    group->memory_procs = open_in(group->memory, "cgroup.procs", O_WRONLY);
    if (!unified)
        group->pids_procs = open_in(pids, "cgroup.procs", O_WRONLY);
    group->memory_events =
        open_in(group->memory, unified ? "memory.events" : "memory.oom_control", O_RDONLY);
    group->pids_events = open_in(pids, "pids.events", O_RDONLY);
    bool opened = group->memory_procs >= 0 && (unified || group->pids_procs >= 0) &&
                  group->memory_events >= 0 && group->pids_events >= 0;
    return opened ? 0 : -1;
}

// Removes the folder name from parent once it holds no process, waiting a bounded time.
// Returns 0, or -1 with errno set.
int remove_folder(int parent, const std::string& name) {
    for (int tried = 0; tried < REMOVAL_TRIES; ++tried) {
        if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
            return 0;
        if (errno != EBUSY)
            return -1;
        poll(nullptr, 0, REMOVAL_PAUSE_MS);
    }
    return -1;
}

} // namespace

CheckGroup::~CheckGroup() {
    for (int* descriptor :
         {&memory, &pids, &memory_procs, &pids_procs, &memory_events, &pids_events})
        close_kept(descriptor);
}

CheckGroups inspect_check_groups() {
    CheckGroups groups = find_check_groups();
    close_kept(&groups.memory_parent);
    close_kept(&groups.pids_parent);
    return groups;
}

CheckGroups prepare_check_groups() {
    CheckGroups groups = find_check_groups();
    std::string why;
    if (groups.hierarchy == GroupHierarchy::UNIFIED &&
        give_controllers(groups.memory_parent, &why) < 0) {
        give_up(&groups, groups.where + ": " + why);
        return groups;
    }
    if (groups.hierarchy == GroupHierarchy::NONE)
        return groups;
    // A trial group with the default limits, as every run's will be made.
    CheckGroup trial;
    if (make_check_group(groups, CheckLimits{}, &trial) < 0 || remove_check_group(&trial) < 0)
        give_up(&groups,
                groups.where + ": no se puede crear un grupo de prueba: " + strerror(errno));
    return groups;
}

CheckGroups& server_check_groups() {
    static CheckGroups groups;
    return groups;
}

std::string check_groups_text(const CheckGroups& groups) {
    if (groups.hierarchy != GroupHierarchy::NONE)
        return "la memoria y los procesos de cada comprobacion se limitan en conjunto, en un grupo "
               "de control propio (" +
               groups.where + ")";
    return "la memoria y los procesos de cada comprobacion se limitan solo por proceso, sin "
           "grupos de control (" +
           groups.where + "): el veredicto no dice cuando pasa esos limites";
}

int make_check_group(const CheckGroups& groups, const CheckLimits& limits, CheckGroup* group) {
    if (groups.hierarchy == GroupHierarchy::NONE)
        return 0;
    group->groups = &groups;
    group->name = GROUP_PREFIX + std::to_string(getpid()) + "-" + std::to_string(++groups_made);
    bool unified = groups.hierarchy == GroupHierarchy::UNIFIED;
    int made = make_folder(groups.memory_parent, group->name, &group->memory);
    if (made == 0 && !unified)
        made = make_folder(groups.pids_parent, group->name, &group->pids);
    if (made == 0)
        made = set_limits(*group, limits);
    if (made == 0)
        made = open_files(group);
    if (made == 0)
        return 0;
    int failure = errno;
    remove_check_group(group);
    errno = failure;
    return -1;
}

int join_check_group(const CheckGroup& group) {
    // "0": the writing process itself.
    if (group.groups == nullptr)
        return 0;
    if (write(group.memory_procs, "0", 1) != 1)
        return -1;
    return group.pids_procs < 0 || write(group.pids_procs, "0", 1) == 1 ? 0 : -1;
}

GroupLimit group_limit_passed(const CheckGroup& group) {
    if (group.groups == nullptr)
        return GroupLimit::NONE;
    // The kernel's own kill at the memory's end; not the times it reached it ("max", failcnt),
    // which include the reclaim of a cache that cost the check nothing.
    std::string memory, pids;
    if (read_from(group.memory_events, &memory) == 0 &&
        (counter(memory, "oom_kill") > 0 || counter(memory, "oom") > 0))
        return GroupLimit::MEMORY;
    if (read_from(group.pids_events, &pids) == 0 && counter(pids, "max") > 0)
        return GroupLimit::PROCESSES;
    return GroupLimit::NONE;
}

bool kill_check_group(const CheckGroup& group) {
    return group.groups != nullptr && group.groups->hierarchy == GroupHierarchy::UNIFIED &&
           write_text(group.memory, "cgroup.kill", "1") == 0;
}

int remove_check_group(CheckGroup* group) {
    if (group->groups == nullptr)
        return 0;
    int removed = remove_folder(group->groups->memory_parent, group->name);
    int failure = errno;
    if (group->groups->hierarchy == GroupHierarchy::SEPARATE &&
        remove_folder(group->groups->pids_parent, group->name) < 0) {
        removed = -1;
        failure = errno;
    }
    errno = failure;
    return removed;
}
