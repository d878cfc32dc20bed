/*
 * Keeps a file system as numbered nodes, where a folder maps names to node numbers, so that a
 * rename or a hard link changes only maps. An operation takes the mutex, goes through begin(),
 * which counts it and may fail it, then finds its path, checks it and only then changes anything.
 * Syncs copy a node's live state to its durable one; restore_power() copies it back and drops the
 * nodes that no name reaches. Until then a node stays, even nameless. The path helpers, begin()
 * and rename() expect the mutex held, since it cannot be locked twice.
 */
#include "support/memory_disk.h"

#include "server/store/storage_disk.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

// The permissions of a link, as Linux shows them.
constexpr mode_t LINK_MODE = 0777;

// The root must be the first node added: next_node_ starts at ROOT, so add() gives it that number.
MemoryDisk::MemoryDisk(std::string root) : root_(std::move(root)) {
    add(Kind::FOLDER, FOLDER_MODE);
}

// Counts one operation, logged as description. Returns false, errno set, when it is to fail
// without effect: the power is cut, or this operation is made to fail.
bool MemoryDisk::begin(std::string description) {
    // Counting and logging come before any failure, so failed operations have a number too, and
    // the nth is always at n - 1 in the log.
    size_t n = ++operations_;
    log_.push_back(std::move(description));
    // After cut_power_after(3), operations 1 to 3 go on and the 4th gets EIO. The cut is looked at
    // first, so a failure set for a later operation is not used up.
    if (cut_ && n > cut_after_) {
        errno = EIO;
        return false;
    }
    auto failure = failures_.find(n);
    if (failure != failures_.end()) {
        errno = failure->second;
        // A failure serves once; the number cannot come again before restore_power() anyway.
        failures_.erase(failure);
        return false;
    }
    return true;
}

// Splits path into the names below the root. Returns false, errno set, when it cannot be one.
bool MemoryDisk::split(const std::string& path, std::vector<std::string>* names) const {
    names->clear();
    // The root gives no names at all, which is how parent_of() knows it.
    if (path == root_)
        return true;
    // Under the root "almacen", "almacenes/x" shares the prefix but has no "/" after it, so it is
    // absent. The size is compared first so that the character after the root exists.
    if (path.size() <= root_.size() || path.compare(0, root_.size(), root_) != 0 ||
        path[root_.size()] != '/') {
        errno = ENOENT;
        return false;
    }
    size_t start = root_.size() + 1;
    while (true) {
        // For "almacen/A1/f", start is 8 and end 10, which gives "A1"; then start is 11 and no "/"
        // is left, which gives "f". A "/" at the end leaves an empty last name, refused below.
        size_t end = path.find('/', start);
        std::string name = path.substr(start, end == std::string::npos ? end : end - start);
        if (name.empty() || name == "." || name == "..") {
            errno = EINVAL;
            return false;
        }
        names->push_back(std::move(name));
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

// Finds the folder holding the last name of path, and that name; for the root, NO_NODE and "".
// chain gets the folders from the root to that one. Returns false, errno set, when a folder on
// the way is missing (ENOENT) or is not one (ENOTDIR).
bool MemoryDisk::parent_of(const std::string& path, Id* folder, std::string* name,
                           std::vector<Id>* chain) const {
    std::vector<std::string> names;
    if (!split(path, &names))
        return false;
    if (chain != nullptr)
        chain->clear();
    if (names.empty()) {
        *folder = NO_NODE;
        name->clear();
        return true;
    }
    Id at = ROOT;
    // The last name is not looked up, as it may be one about to be made. For "almacen/A1/f" the
    // loop steps into A1 alone, and chain ends as the root and A1.
    for (size_t i = 0; i + 1 < names.size(); i++) {
        if (chain != nullptr)
            chain->push_back(at);
        Id next = find(at, names[i]);
        if (next == NO_NODE) {
            errno = ENOENT;
            return false;
        }
        if (nodes_.at(next).kind != Kind::FOLDER) {
            errno = ENOTDIR;
            return false;
        }
        at = next;
    }
    if (chain != nullptr)
        chain->push_back(at);
    *folder = at;
    *name = names.back();
    return true;
}

// Returns what name names in folder (the root for NO_NODE), or NO_NODE.
MemoryDisk::Id MemoryDisk::find(Id folder, const std::string& name) const {
    // This pairs with what parent_of() gives for the root, so callers can look up any path's last
    // name without a special case.
    if (folder == NO_NODE)
        return ROOT;
    const auto& entries = nodes_.at(folder).entries;
    auto entry = entries.find(name);
    return entry == entries.end() ? NO_NODE : entry->second;
}

// Finds what path names. Returns false, errno set (ENOENT when nothing), when it cannot.
bool MemoryDisk::resolve(const std::string& path, Id* node) const {
    Id folder;
    std::string name;
    if (!parent_of(path, &folder, &name))
        return false;
    *node = find(folder, name);
    if (*node == NO_NODE) {
        errno = ENOENT;
        return false;
    }
    return true;
}

// The new node has no name yet, and its durable content and entries are empty: a file written but
// not synced comes back empty if its name survives a cut. Numbers are not reused, even after
// restore_power().
MemoryDisk::Id MemoryDisk::add(Kind kind, mode_t mode) {
    Id id = next_node_++;
    nodes_[id].kind = kind;
    nodes_[id].mode = mode;
    return id;
}

// Runs before the handle is checked, to build the text for begin(), so it must cope with an
// unknown one.
std::string MemoryDisk::describe(int handle) const {
    auto open = handles_.find(handle);
    return std::to_string(handle) + " " +
           (open == handles_.end() ? "(no handle)" : open->second.path);
}

MemoryDisk::Id MemoryDisk::add_named(const std::string& path, Kind kind, mode_t mode) {
    Id folder;
    std::string name;
    if (!parent_of(path, &folder, &name))
        return NO_NODE;
    // The root ends here with EEXIST, so the NO_NODE that parent_of() gives for it is never used
    // as a folder below. Nothing is added until the name is known to be free.
    if (find(folder, name) != NO_NODE) {
        errno = EEXIST;
        return NO_NODE;
    }
    Id made = add(kind, mode);
    nodes_.at(folder).entries[name] = made;
    return made;
}

int MemoryDisk::make_folder(const std::string& path) {
    return make_with("make_folder ", path, FOLDER_MODE);
}

int MemoryDisk::make_private_folder(const std::string& path) {
    return make_with("make_private_folder ", path, PRIVATE_FOLDER_MODE);
}

// Makes the folder path with mode, as the operation description. Returns 0, or -1.
int MemoryDisk::make_with(const std::string& description, const std::string& path, mode_t mode) {
    std::lock_guard guard(mutex_);
    if (!begin(description + path))
        return -1;
    return add_named(path, Kind::FOLDER, mode) == NO_NODE ? -1 : 0;
}

int MemoryDisk::create_file(const std::string& path) {
    return create_with("create_file ", path, FILE_MODE);
}

int MemoryDisk::create_private_file(const std::string& path) {
    return create_with("create_private_file ", path, PRIVATE_FILE_MODE);
}

// Owner group and permissions have no durable copy: the change holds at once and restore_power()
// does not undo it.
int MemoryDisk::give_to_group(const std::string& path, gid_t group, mode_t mode) {
    std::lock_guard guard(mutex_);
    if (!begin("give_to_group " + path))
        return -1;
    Id node = NO_NODE;
    if (!resolve(path, &node))
        return -1;
    if (nodes_.at(node).kind == Kind::LINK) {
        errno = ELOOP;
        return -1;
    }
    nodes_.at(node).group = group;
    nodes_.at(node).mode = mode;
    return 0;
}

// Creates the file path with mode, as the operation description. Returns its handle, or -1.
int MemoryDisk::create_with(const std::string& description, const std::string& path, mode_t mode) {
    std::lock_guard guard(mutex_);
    if (!begin(description + path))
        return -1;
    Id made = add_named(path, Kind::FILE, mode);
    if (made == NO_NODE)
        return -1;
    // Numbers go on rising after restore_power(), so a handle from before the cut gets EBADF and
    // cannot reach a newer file.
    int handle = next_handle_++;
    handles_[handle] = {made, false, path};
    return handle;
}

int MemoryDisk::write(int handle, const struct iovec* pieces, int count) {
    std::lock_guard guard(mutex_);
    // The total is needed before begin(), because the log line tells it.
    size_t bytes = 0;
    for (int i = 0; i < count; i++)
        bytes += pieces[i].iov_len;
    if (!begin("write " + describe(handle) + " (" + std::to_string(bytes) + " bytes)"))
        return -1;
    auto open = handles_.find(handle);
    // A lock's handle leads to a folder, which has no content to write.
    if (open == handles_.end() || open->second.is_lock) {
        errno = EBADF;
        return -1;
    }
    if (count < 0) {
        errno = EINVAL;
        return -1;
    }
    // Bytes go at the end, as there is no position to move, and all the pieces go in or none does.
    std::string& content = nodes_.at(open->second.node).content;
    for (int i = 0; i < count; i++)
        content.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
    return 0;
}

int MemoryDisk::sync(int handle) {
    std::lock_guard guard(mutex_);
    if (!begin("sync " + describe(handle)))
        return -1;
    auto open = handles_.find(handle);
    if (open == handles_.end()) {
        errno = EBADF;
        return -1;
    }
    // A lock's handle is the folder's, opened: fsync syncs the folder.
    Node& node = nodes_.at(open->second.node);
    // Only this node becomes durable, not its name: a new file that is synced is still lost in a
    // cut until sync_folder() on its folder. Copying both halves serves files and folders alike,
    // since the half that a kind does not use is empty.
    node.durable_content = node.content;
    node.durable_entries = node.entries;
    return 0;
}

int MemoryDisk::close(int handle) {
    std::lock_guard guard(mutex_);
    // begin() has already counted this close, so operations_ is its number. With the cut after 5,
    // a 5th operation made to fail still releases its handle, while a 6th leaves it open.
    if (!begin("close " + describe(handle))) {
        // A failed close still releases the descriptor, on Linux; a dead machine does nothing.
        if (!cut_ || operations_ <= cut_after_)
            handles_.erase(handle);
        return -1;
    }
    if (handles_.erase(handle) == 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

int MemoryDisk::sync_folder(const std::string& path) {
    std::lock_guard guard(mutex_);
    if (!begin("sync_folder " + path))
        return -1;
    Id folder;
    if (!resolve(path, &folder))
        return -1;
    Node& node = nodes_.at(folder);
    if (node.kind != Kind::FOLDER) {
        errno = ENOTDIR;
        return -1;
    }
    // Names gone from the folder become durable as well as new ones. After a move between folders
    // both need this: with only the old one synced, a cut can lose the node; with only the new
    // one, both names come back.
    node.durable_entries = node.entries;
    return 0;
}

int MemoryDisk::rename_new(const std::string& from, const std::string& to) {
    std::lock_guard guard(mutex_);
    if (!begin("rename_new " + from + " -> " + to))
        return -1;
    // rename() neither locks nor counts, so both must be done by here.
    return rename(from, to, false);
}

int MemoryDisk::rename_over(const std::string& from, const std::string& to) {
    std::lock_guard guard(mutex_);
    if (!begin("rename_over " + from + " -> " + to))
        return -1;
    return rename(from, to, true);
}

// Renames from to to, replacing what to names when replace; the checks in the order of Linux's.
int MemoryDisk::rename(const std::string& from, const std::string& to, bool replace) {
    Id from_folder, to_folder;
    std::string from_name, to_name;
    // Each chain holds the folders from the root to the one with the name. Moving almacen/A1 to
    // almacen/A1/B finds A1 in to_chain and gets EINVAL; moving almacen/A1/B over almacen/A1 finds
    // A1 in from_chain and gets ENOTEMPTY.
    std::vector<Id> from_chain, to_chain;
    if (!parent_of(from, &from_folder, &from_name, &from_chain) ||
        !parent_of(to, &to_folder, &to_name, &to_chain))
        return -1;
    Id moving = find(from_folder, from_name);
    if (moving == NO_NODE) {
        errno = ENOENT;
        return -1;
    }
    Id there = find(to_folder, to_name);
    if (!replace && there != NO_NODE) {
        errno = EEXIST;
        return -1;
    }
    // A folder cannot go inside itself, nor a folder be replaced by what it holds.
    if (std::find(to_chain.begin(), to_chain.end(), moving) != to_chain.end()) {
        errno = EINVAL;
        return -1;
    }
    if (there != NO_NODE &&
        std::find(from_chain.begin(), from_chain.end(), there) != from_chain.end()) {
        errno = ENOTEMPTY;
        return -1;
    }
    // Two names of one file, or a name and itself: nothing to do (the root lands here too).
    if (there == moving)
        return 0;
    // What is left to pass is a file or link over a file or link, or a folder over an empty
    // folder.
    if (there != NO_NODE) {
        const Node& moved = nodes_.at(moving);
        const Node& replaced = nodes_.at(there);
        if (moved.kind == Kind::FOLDER && replaced.kind != Kind::FOLDER) {
            errno = ENOTDIR;
            return -1;
        }
        if (moved.kind != Kind::FOLDER && replaced.kind == Kind::FOLDER) {
            errno = EISDIR;
            return -1;
        }
        if (replaced.kind == Kind::FOLDER && !replaced.entries.empty()) {
            errno = ENOTEMPTY;
            return -1;
        }
    }
    // Neither folder can be NO_NODE here, as moving the root, or onto it, has ended above. A
    // replaced node loses this name but stays in nodes_, for its open handles, its other names and
    // the durable ones.
    nodes_.at(from_folder).entries.erase(from_name);
    nodes_.at(to_folder).entries[to_name] = moving;
    return 0;
}

int MemoryDisk::link(const std::string& from, const std::string& to) {
    std::lock_guard guard(mutex_);
    if (!begin("link " + from + " -> " + to))
        return -1;
    Id node, folder;
    std::string name;
    if (!resolve(from, &node) || !parent_of(to, &folder, &name))
        return -1;
    // This must come before the new name is set: it also stops the root as to, whose folder is
    // NO_NODE.
    if (find(folder, name) != NO_NODE) {
        errno = EEXIST;
        return -1;
    }
    // With hard links to folders refused, a folder has a single live name and the live tree has no
    // cycle.
    if (nodes_.at(node).kind == Kind::FOLDER) {
        errno = EPERM;
        return -1;
    }
    // Both names now lead to one node, so a write or a sync through either shows in both.
    nodes_.at(folder).entries[name] = node;
    return 0;
}

int MemoryDisk::symlink(const std::string& target, const std::string& path) {
    std::lock_guard guard(mutex_);
    if (!begin("symlink " + path + " (to " + target + ")"))
        return -1;
    if (target.empty()) {
        errno = ENOENT;
        return -1;
    }
    // The target is kept as text and not looked up, so a link may name nothing.
    Id made = add_named(path, Kind::LINK, LINK_MODE);
    if (made == NO_NODE)
        return -1;
    nodes_.at(made).target = target;
    return 0;
}

int MemoryDisk::unlink(const std::string& path) {
    std::lock_guard guard(mutex_);
    if (!begin("unlink " + path))
        return -1;
    Id folder, node;
    std::string name;
    if (!parent_of(path, &folder, &name) || !resolve(path, &node))
        return -1;
    // The root is a folder and leaves here, so folder is a real node when the name is erased.
    if (nodes_.at(node).kind == Kind::FOLDER) {
        errno = EISDIR;
        return -1;
    }
    // Only the name goes. The node must stay, since a durable name may bring it back after a cut.
    nodes_.at(folder).entries.erase(name);
    return 0;
}

int MemoryDisk::remove_folder(const std::string& path) {
    std::lock_guard guard(mutex_);
    if (!begin("remove_folder " + path))
        return -1;
    Id folder, node;
    std::string name;
    if (!parent_of(path, &folder, &name) || !resolve(path, &node))
        return -1;
    const Node& removed = nodes_.at(node);
    if (removed.kind != Kind::FOLDER) {
        errno = ENOTDIR;
        return -1;
    }
    if (!removed.entries.empty()) {
        errno = ENOTEMPTY;
        return -1;
    }
    // Only an empty root gets this far, as one with names has already failed with ENOTEMPTY. The
    // check keeps NO_NODE out of the lookup below.
    if (folder == NO_NODE) {
        errno = EBUSY;
        return -1;
    }
    nodes_.at(folder).entries.erase(name);
    return 0;
}

int MemoryDisk::list(const std::string& folder, std::vector<Entry>* entries) {
    std::lock_guard guard(mutex_);
    if (!begin("list " + folder))
        return -1;
    Id node;
    if (!resolve(folder, &node))
        return -1;
    const Node& listed = nodes_.at(node);
    if (listed.kind != Kind::FOLDER) {
        errno = ENOTDIR;
        return -1;
    }
    // Cleared only once nothing can fail, so an error leaves the caller's entries as they were.
    // The names come out sorted, in the map's order.
    entries->clear();
    for (const auto& [name, id] : listed.entries)
        entries->push_back({name, nodes_.at(id).kind, nodes_.at(id).owner});
    return 0;
}

int MemoryDisk::status_of(const std::string& path, Status* status) {
    std::lock_guard guard(mutex_);
    if (!begin("status_of " + path))
        return -1;
    Id folder;
    std::string name;
    *status = {};
    if (!parent_of(path, &folder, &name))
        // As lstat: a missing folder on the way is the name's absence too.
        return errno == ENOENT ? 0 : -1;
    // A name that is not there is no error: the call returns 0 and status stays as cleared above.
    // The size is that of the content, so it is 0 for folders and links.
    Id node = find(folder, name);
    if (node != NO_NODE)
        *status = {nodes_.at(node).kind, nodes_.at(node).owner, nodes_.at(node).mode,
                   static_cast<int64_t>(nodes_.at(node).content.size())};
    return 0;
}

int MemoryDisk::read_file(const std::string& path, size_t max, std::string* content) {
    std::lock_guard guard(mutex_);
    if (!begin("read_file " + path))
        return -1;
    Id node;
    if (!resolve(path, &node))
        return -1;
    const Node& file = nodes_.at(node);
    if (file.kind != Kind::FILE) {
        errno = file.kind == Kind::LINK ? ELOOP : EISDIR;
        return -1;
    }
    // A file of exactly max bytes is still read; one byte more fails, with content untouched.
    if (file.content.size() > max) {
        errno = EFBIG;
        return -1;
    }
    *content = file.content;
    return 0;
}

int MemoryDisk::read_link(const std::string& path, std::string* target) {
    std::lock_guard guard(mutex_);
    if (!begin("read_link " + path))
        return -1;
    Id node;
    if (!resolve(path, &node))
        return -1;
    if (nodes_.at(node).kind != Kind::LINK) {
        errno = EINVAL;
        return -1;
    }
    *target = nodes_.at(node).target;
    return 0;
}

int MemoryDisk::lock(const std::string& path, bool wait) {
    std::lock_guard guard(mutex_);
    if (!begin("lock " + path + (wait ? " (waiting)" : "")))
        return -1;
    Id node;
    if (!resolve(path, &node))
        return -1;
    // The lock belongs to the node, not to its path, so it still holds after the folder is
    // renamed.
    if (nodes_.at(node).kind != Kind::FOLDER) {
        errno = ENOTDIR;
        return -1;
    }
    // One process: waiting for a holder would never end.
    for (const auto& [number, open] : handles_)
        if (open.is_lock && open.node == node) {
            errno = EWOULDBLOCK;
            return -1;
        }
    // A held lock is just an entry in handles_, so close() releases it as it would a file. wait
    // changes nothing but the log line.
    int handle = next_handle_++;
    handles_[handle] = {node, true, path};
    return handle;
}

int MemoryDisk::free_bytes(int64_t* free, int64_t* total) {
    std::lock_guard guard(mutex_);
    // The two numbers are only what set_free_space() left: writing takes nothing from them.
    if (!begin("free_bytes"))
        return -1;
    *free = free_;
    *total = total_;
    return 0;
}

void MemoryDisk::set_free_space(int64_t free, int64_t total) {
    std::lock_guard guard(mutex_);
    free_ = free;
    total_ = total;
}

// A number already passed has no effect, as the count only grows until restore_power(), which
// forgets the failure. Setting the same n again replaces its error.
void MemoryDisk::fail_operation(size_t n, int error) {
    std::lock_guard guard(mutex_);
    failures_[n] = error;
}

// The cut takes effect from the next operation if n is operations() or less; 0 on a new disk fails
// them all.
void MemoryDisk::cut_power_after(size_t n) {
    std::lock_guard guard(mutex_);
    cut_ = true;
    cut_after_ = n;
}

void MemoryDisk::restore_power() {
    std::lock_guard guard(mutex_);
    // Every node is reverted before the search below, because a node without a live name may still
    // have a durable one.
    for (auto& [id, node] : nodes_) {
        node.content = node.durable_content;
        node.entries = node.durable_entries;
    }
    // Goes from the root through the restored names. A folder is queued only the first time it is
    // reached, which ends the search even when durable names form a cycle.
    std::set<Id> reached = {ROOT};
    std::vector<Id> waiting = {ROOT};
    while (!waiting.empty()) {
        Id folder = waiting.back();
        waiting.pop_back();
        for (const auto& [name, id] : nodes_.at(folder).entries)
            if (reached.insert(id).second && nodes_.at(id).kind == Kind::FOLDER)
                waiting.push_back(id);
    }
    // Every number in a kept folder's entries was reached too, so later lookups of them find their
    // node.
    std::erase_if(nodes_, [&](const auto& node) { return reached.count(node.first) == 0; });
    // Handles may point to nodes just erased, so none can outlive this.
    handles_.clear();
    // The count and the log start again together, since operation_name() finds the nth by its
    // place.
    operations_ = 0;
    log_.clear();
    failures_.clear();
    cut_ = false;
}

size_t MemoryDisk::operations() const {
    std::lock_guard guard(mutex_);
    return operations_;
}

std::string MemoryDisk::operation_name(size_t n) const {
    std::lock_guard guard(mutex_);
    return n >= 1 && n <= log_.size() ? log_[n - 1] : "";
}

std::vector<std::string> MemoryDisk::log() const {
    std::lock_guard guard(mutex_);
    return log_;
}

// Adds what is under folder, at path, to out; a folder among its own ancestors (durable names
// can make a cycle) is marked and not entered.
void MemoryDisk::walk(Id folder, const std::string& path, bool durable, std::vector<Id>* ancestors,
                      std::map<std::string, std::string>* out) const {
    // ancestors holds only the way down to here, not all that was visited, so a folder with two
    // durable names is shown under both. A cycle comes about so: with A/B durable, B is moved to
    // the root and the root synced, then A is moved into B and B synced; A still durably holds B,
    // and B holds A.
    ancestors->push_back(folder);
    const Node& node = nodes_.at(folder);
    for (const auto& [name, id] : durable ? node.durable_entries : node.entries) {
        const Node& inner = nodes_.at(id);
        std::string inner_path = path + "/" + name;
        if (inner.kind == Kind::FILE)
            (*out)[inner_path] = durable ? inner.durable_content : inner.content;
        else if (inner.kind == Kind::LINK)
            (*out)[inner_path] = "-> " + inner.target;
        else if (std::find(ancestors->begin(), ancestors->end(), id) != ancestors->end())
            (*out)[inner_path + "/"] = "(a cycle)";
        else {
            (*out)[inner_path + "/"] = "";
            walk(id, inner_path, durable, ancestors, out);
        }
    }
    ancestors->pop_back();
}

std::map<std::string, std::string> MemoryDisk::tree() const {
    std::lock_guard guard(mutex_);
    std::map<std::string, std::string> out;
    std::vector<Id> ancestors;
    walk(ROOT, root_, false, &ancestors, &out);
    return out;
}

std::map<std::string, std::string> MemoryDisk::durable_tree() const {
    std::lock_guard guard(mutex_);
    std::map<std::string, std::string> out;
    std::vector<Id> ancestors;
    // Reads the durable half of the same nodes and changes nothing, so a test can look at it
    // between operations.
    walk(ROOT, root_, true, &ancestors, &out);
    return out;
}

size_t MemoryDisk::open_handles() const {
    std::lock_guard guard(mutex_);
    return handles_.size();
}

bool MemoryDisk::make_foreign(const std::string& path) {
    std::lock_guard guard(mutex_);
    Id node;
    if (!resolve(path, &node))
        return false;
    // The owner is the node's, so every hard link to it shows the change, and restore_power()
    // keeps it.
    nodes_.at(node).owner = OTHER_USER;
    return true;
}
