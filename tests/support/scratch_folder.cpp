/*
 * Gives a test a disposable folder and plain helpers to fill it and look into it. The folder lives
 * exactly as long as its object, while the helpers are free functions that take any path and share
 * no state. The two listing helpers build on the directory iterators, and a folder that cannot be
 * opened gives an empty result instead of an exception.
 */
#include "support/scratch_folder.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

ScratchFolder::ScratchFolder() {
    std::string pattern =
        std::filesystem::absolute(std::filesystem::temp_directory_path() / "ondrevia-test-XXXXXX");
    // mkdtemp replaces the X characters in place, so pattern holds the real name only after this
    // call.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    // The error_code overload reports a failed removal there instead of throwing out of a
    // destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

std::string write_file(const std::string& path, const std::string& content) {
    std::filesystem::path target(path);
    if (target.has_parent_path())
        std::filesystem::create_directories(target.parent_path());
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffered bytes, so a late failure such as a full disk shows in the check
    // below.
    file.close();
    if (!file)
        throw std::runtime_error("cannot write " + path);
    return path;
}

std::vector<std::string> folder_names(const std::string& path) {
    std::vector<std::string> names;
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator(path, failed))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::map<std::string, std::string> tree_of(const std::string& path) {
    std::map<std::string, std::string> tree;
    std::error_code failed;
    // Without follow_directory_symlink: a link is listed, never entered.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, failed)) {
        std::string name = entry.path().lexically_relative(path).string();
        // symlink_status describes the link itself, so a link to a folder is not taken for a
        // folder.
        std::filesystem::file_status status = entry.symlink_status();
        if (std::filesystem::is_symlink(status))
            tree[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
        else if (std::filesystem::is_directory(status))
            tree[name + "/"] = "";
        else if (std::filesystem::is_regular_file(status))
            tree[name] = read_file(entry.path());
        else
            tree[name] = "(otro)";
    }
    return tree;
}

std::vector<std::string> hashed_identifiers(const std::string& store) {
    std::vector<std::string> identifiers;
    // A name with a dot is skipped: "ana" is kept, "ana.x" is not.
    for (const std::string& name : folder_names(store + "/.claves"))
        if (name.find('.') == std::string::npos)
            identifiers.push_back(name);
    return identifiers;
}
