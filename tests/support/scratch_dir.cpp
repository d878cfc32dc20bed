/*
 * Creates a uniquely named directory, keeps its absolute path for the object's lifetime and
 * deletes the whole tree in the destructor. The other methods build their targets from that path
 * and create missing parents first, so a test can name nested files directly.
 */
#include "support/scratch_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

ScratchDir::ScratchDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ondrevia-test-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    // mkdtemp fills in the X's in place, so it needs a writable buffer that ends in NUL.
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
        throw std::runtime_error("mkdtemp");
    path_ = std::filesystem::absolute(name.data()).string();
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::write(const std::string& name, const std::string& content) const {
    std::filesystem::path target = file(name);
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffer, so a late write error still shows in the stream state tested
    // next.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + target.string());
    return target.string();
}

std::string ScratchDir::make_directory(const std::string& name) const {
    std::filesystem::create_directories(file(name));
    return file(name);
}
