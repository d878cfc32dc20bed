// Collecting for grading (--exportar): each identifier's latest version, or its latest version
// handed in on time, copied out of the storage folder into a folder or one tar archive, with an
// index. Like the listing it runs as root or as one of the staff over a folder that the
// service's user can write, so it reads as untrusted_folder.h does; every file is checked
// against its version's SHA256SUMS while it is copied.
#pragma once

#include <string>
#include <vector>

// How the export is written.
enum class ExportFormat {
    FOLDER, // DESTINO/ID/fichero..., DESTINO/indice.tsv
    TAR,    // one POSIX tar archive DESTINO holding ID/fichero... and indice.tsv
};

// What the staff asked of the export.
struct ExportRequest {
    std::string destination;
    bool on_time = false; // the latest version handed in on time, not the latest
    ExportFormat format = ExportFormat::FOLDER;
};

// The index's name in the export, and its header row.
constexpr const char* EXPORT_INDEX = "indice.tsv";

// Exports the versions under root as request says. Nothing is written inside root, nothing
// that exists is overwritten, and the export is whole or absent: it is made under a temporary
// name beside the destination and renamed last. Returns 0 with summary set (how many were
// exported, and how many had nothing to export), or -1 with errors told of what stopped it (a
// file that differs from its SHA256SUMS named with its identifier and version).
int export_versions(const std::string& root, const ExportRequest& request, std::string* summary,
                    std::vector<std::string>* errors);
