// What the two clients carry of OpenSSL, read from their ELF files: the plain client none of it,
// neither a shared library nor code linked in; the client built with a certificate links it in
// and needs neither libssl nor libcrypto at run time.
#include "support/openssl_code.h"
#include "support/scratch_folder.h"

#include <algorithm>
#include <cstring>
#include <elf.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Returns the value at offset of image as a T, or a zero T when image is too short for it.
template <typename T> T at(const std::string& image, size_t offset) {
    T value{};
    if (offset <= image.size() && sizeof value <= image.size() - offset)
        memcpy(&value, image.data() + offset, sizeof value);
    return value;
}

// Returns the names of the shared libraries that the 64-bit ELF file image needs (its dynamic
// section's DT_NEEDED entries), or {"?"} when it holds no dynamic section that can be read.
std::vector<std::string> needed_libraries(const std::string& image) {
    const auto header = at<Elf64_Ehdr>(image, 0);
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return {"?"};
    Elf64_Shdr dynamic{};
    for (size_t i = 0; i < header.e_shnum; ++i) {
        const auto section = at<Elf64_Shdr>(image, header.e_shoff + i * header.e_shentsize);
        if (section.sh_type == SHT_DYNAMIC)
            dynamic = section;
    }
    const auto strings =
        at<Elf64_Shdr>(image, header.e_shoff + dynamic.sh_link * header.e_shentsize);
    if (dynamic.sh_type != SHT_DYNAMIC || strings.sh_offset >= image.size())
        return {"?"};
    std::vector<std::string> names;
    for (size_t offset = dynamic.sh_offset; offset < dynamic.sh_offset + dynamic.sh_size;
         offset += sizeof(Elf64_Dyn)) {
        const auto entry = at<Elf64_Dyn>(image, offset);
        if (entry.d_tag == DT_NULL)
            break;
        if (entry.d_tag == DT_NEEDED && strings.sh_offset + entry.d_un.d_val < image.size())
            names.emplace_back(image.c_str() + strings.sh_offset + entry.d_un.d_val);
    }
    return names;
}

// Returns whether any of names is OpenSSL's libssl or libcrypto.
bool names_openssl(const std::vector<std::string>& names) {
    for (const std::string& name : names)
        if (name.rfind("libssl", 0) == 0 || name.rfind("libcrypto", 0) == 0)
            return true;
    return false;
}

} // namespace

TEST(LinkedLibrariesTest, OnlyTheClientBuiltWithACertificateCarriesOpenSslAndItNeedsNoSharedOne) {
    struct Case {
        const char* name;
        std::string program;
        bool carries_openssl;
    };
    const std::vector<Case> cases = {
        {"the plain client", ONDREVIA_BINARY, false},
        {"the client built with a certificate", ENCRYPTED_CLIENT, true},
    };
    for (const Case& c : cases) {
        const std::string image = read_file(c.program);
        const std::vector<std::string> needed = needed_libraries(image);
        ASSERT_FALSE(needed.empty()) << c.name;
        EXPECT_NE(needed.front(), "?") << c.name << ": no dynamic section read";
        // Both need the C library, and neither libssl nor libcrypto.
        EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end()) << c.name;
        EXPECT_FALSE(names_openssl(needed)) << c.name;
        EXPECT_EQ(image.find(OPENSSL_CODE_MARK) != std::string::npos, c.carries_openssl) << c.name;
    }
}
