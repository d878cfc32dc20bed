#include "support/descendants.h"

#include "support/scratch_folder.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <string>

// Reads the state letter and the parent of the process named by its /proc entry name. Returns
// false when it has no such entry (it ended, or name is no process).
static bool read_stat(const std::string& name, char* state, pid_t* parent) {
    std::string stat = read_file("/proc/" + name + "/stat");
    size_t after_name = stat.rfind(')');
    int read_parent = 0;
    if (after_name == std::string::npos ||
        sscanf(stat.c_str() + after_name + 1, " %c %d", state, &read_parent) != 2)
        return false;
    *parent = read_parent;
    return true;
}

std::vector<pid_t> descendants(pid_t pid) {
    std::multimap<pid_t, pid_t> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return {};
    while (struct dirent* entry = readdir(proc)) {
        pid_t child = atoi(entry->d_name);
        char state = 0;
        pid_t parent = 0;
        if (child > 0 && read_stat(entry->d_name, &state, &parent))
            children.emplace(parent, child);
    }
    closedir(proc);
    std::vector<pid_t> found, frontier = {pid};
    while (!frontier.empty()) {
        pid_t next = frontier.back();
        frontier.pop_back();
        auto [first, last] = children.equal_range(next);
        for (auto child = first; child != last; ++child) {
            found.push_back(child->second);
            frontier.push_back(child->second);
        }
    }
    return found;
}

bool process_running(pid_t pid) {
    char state = 0;
    pid_t parent = 0;
    return read_stat(std::to_string(pid), &state, &parent) && state != 'Z' && state != 'X';
}
