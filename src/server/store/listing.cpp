#include "server/store/listing.h"

#include "server/store/manifest.h"
#include "server/store/storage.h"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

constexpr const char* LISTING_HEADER =
    "identificador\tversion\tfecha\tficheros\tbytes\tfuera_de_plazo\tcomentario\n";

// Adds to identifiers the names in folder that are identifiers (of subfolders only, when
// folders_only).
static void add_identifiers(const std::string& folder, bool folders_only,
                            std::vector<std::string>* identifiers) {
    DIR* entries = opendir(folder.c_str());
    if (entries == nullptr)
        return;
    while (const dirent* entry = readdir(entries)) {
        std::string name = entry->d_name;
        struct stat status;
        if (!valid_identifier(name.c_str(), static_cast<int>(name.size())))
            continue;
        if (folders_only &&
            (lstat((folder + "/" + name).c_str(), &status) != 0 || !S_ISDIR(status.st_mode)))
            continue;
        identifiers->push_back(name);
    }
    closedir(entries);
}

int print_listing(const std::string& root, const std::vector<std::string>& roster, FILE* out) {
    struct stat status;
    if (stat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        perror(("No se puede leer la carpeta " + root).c_str());
        return -1;
    }
    std::vector<std::string> identifiers = roster;
    add_identifiers(root, true, &identifiers);
    add_identifiers(root + "/.claves", false, &identifiers);
    std::sort(identifiers.begin(), identifiers.end());
    identifiers.erase(std::unique(identifiers.begin(), identifiers.end()), identifiers.end());

    fputs(LISTING_HEADER, out);
    for (const std::string& identifier : identifiers) {
        std::string folder = root + "/" + identifier;
        int latest = 0;
        VersionRecord record;
        if (latest_version(system_disk(), folder, &latest) < 0 || latest == 0 ||
            read_version(system_disk(), folder, latest, &record) < 0) {
            fprintf(out, "%s\t%s\t\t\t\t\t\n", identifier.c_str(),
                    latest == 0 ? "" : version_name(latest).c_str());
            continue;
        }
        fprintf(out, "%s\t%s\t%s\t%zu\t%lld\t%s\t%s\n", identifier.c_str(),
                version_name(latest).c_str(), iso_time(record.committed).c_str(),
                record.files.size(), static_cast<long long>(total_size(record)),
                record.late ? "si" : "no", record.comment.c_str());
    }
    return fflush(out) == 0 && !ferror(out) ? 0 : -1;
}
