#include "server/store/listing.h"

#include "server/local_time.h"
#include "server/store/layout.h"
#include "server/store/manifest.h"
#include "server/store/storage.h"
#include "server/store/storage_disk.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

constexpr const char* LISTING_HEADER =
    "identificador\tversion\tfecha\tficheros\tbytes\tfuera_de_plazo\tcomentario\n";

// Returns the error text of a folder of the listing that cannot be read, for errno.
static std::string unreadable(const std::string& folder) {
    return "No se puede leer la carpeta " + folder + ": " + strerror(errno);
}

// Adds to identifiers the names in folder that are identifiers (of subfolders only, when
// folders_only); a folder that is not there adds none. Returns 0, or -1 with errno set when
// the folder cannot be read.
static int add_identifiers(Disk& disk, const std::string& folder, bool folders_only,
                           std::vector<std::string>* identifiers) {
    std::vector<Disk::Entry> entries;
    if (disk.list(folder, &entries) < 0)
        return errno == ENOENT ? 0 : -1;
    for (const Disk::Entry& entry : entries)
        if (valid_identifier(entry.name.c_str(), static_cast<int>(entry.name.size())) &&
            (!folders_only || entry.kind == Disk::Kind::FOLDER))
            identifiers->push_back(entry.name);
    return 0;
}

int print_listing(const std::string& root, const std::vector<std::string>& roster, FILE* out,
                  std::string* error) {
    // The staff may name the folder through a link (a service's state folder is one); the
    // store follows none, so the listing starts where the link leads.
    char real[PATH_MAX];
    std::unique_ptr<Disk> storage;
    if (realpath(root.c_str(), real) == nullptr || !(storage = open_storage_disk(real))) {
        *error = unreadable(root);
        return -1;
    }
    Disk& disk = *storage;
    std::vector<std::string> identifiers = roster;
    if (add_identifiers(disk, real, true, &identifiers) < 0) {
        *error = unreadable(root);
        return -1;
    }
    if (add_identifiers(disk, std::string(real) + "/" + PASSWORD_FOLDER, false, &identifiers) < 0) {
        *error = unreadable(root + "/" + PASSWORD_FOLDER);
        return -1;
    }
    std::sort(identifiers.begin(), identifiers.end());
    identifiers.erase(std::unique(identifiers.begin(), identifiers.end()), identifiers.end());

    fputs(LISTING_HEADER, out);
    for (const std::string& identifier : identifiers) {
        std::string folder = std::string(real) + "/" + identifier;
        int latest = 0;
        VersionRecord record;
        if (latest_version(disk, folder, &latest) < 0 || latest == 0 ||
            read_version(disk, folder, latest, &record) < 0) {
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
