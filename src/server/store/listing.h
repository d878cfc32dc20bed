// The staff's view of a storage folder (--lista): one tab-separated line per identifier. It is
// run as root over a folder that the service's user can write, so it trusts nothing it reads:
// it follows no link, reads only regular files of at most RECORD_READ_MAX bytes and never
// waits for a FIFO or a device, and never takes what it could not read for an empty line.
#pragma once

#include "server/store/manifest.h"

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// Prints to out a header row and one line per identifier that has a folder or a password under
// root, or is on roster: identifier, latest version, its time, number of files, total size,
// whether it came after the due date and by how many minutes (empty for a record that does not
// say), whether an extension applied, whether it holds every one of files, the course's files
// now ("completa", or "incompleta:" and the names it lacks; empty without files), and its
// comment (escaped as printable_again shows it); the fields after the identifier are empty for
// an identifier without a version. A field that
// a spreadsheet would take for a formula (one that starts with "=", "+", "-", "@", a tab or a
// carriage return) is printed after an apostrophe. An identifier whose entry or latest
// version cannot be read safely (a link, a FIFO, a file too large, a folder not readable) gets
// no line. Returns 0 when every identifier was listed; -1 otherwise, with a text for each
// thing that could not be read (naming its path) added to errors; when root or its password
// folder cannot be read, or out cannot be written, nothing more is listed.
// The course's files, when given, mark a latest version that lacks one. With missing_only, only
// the identifiers without a version are printed, one per line and no header. summary is set to
// how many handed in of how many, how many of them late and how many have nothing ("23 de 30
// entregaron; 2 fuera de plazo; 7 sin entrega").
int print_listing(const std::string& root, const std::vector<std::string>& roster,
                  const std::vector<const char*>& files, bool missing_only, FILE* out,
                  std::vector<std::string>* errors, std::string* summary);
