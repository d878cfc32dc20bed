// The names the store gives on disk, under the storage folder:
//   carpeta/ID/.staging-XXXXXX/  a session's files while they arrive
//   carpeta/ID/0003/             a committed version: the files, SHA256SUMS, entrega.txt and,
//                                with a check, comprobacion.txt
//   carpeta/ID/ultima -> 0003    the latest version
//   carpeta/.claves/ID           the identifier's password, as a salted crypt(3) hash
//   carpeta/.claves/ID.alta      its enrolment code, as such a hash, and when it expires
//   carpeta/.claves/.firma       the key that signs the receipts
//   carpeta/.claves/.publica     its public half, for whoever checks a receipt
#pragma once

// The folder of the password hashes, beside the identifiers' folders, under a name no
// identifier can take.
constexpr const char* PASSWORD_FOLDER = ".claves";
// What follows an identifier's name in the password folder for its enrolment code.
constexpr const char* CODE_SUFFIX = ".alta";
// A hash being written in the password folder, before it is linked under the identifier's name.
constexpr const char* UNFINISHED_PREFIX = ".nueva-";

// The receipts' signing key and its public half, in the password folder: the server's user alone
// reads the key, the staff's group may read the public half. No identifier takes either name.
constexpr const char* SIGNING_KEY_FILE = ".firma";
constexpr const char* PUBLIC_KEY_FILE = ".publica";

// The link that names an identifier's latest version.
constexpr const char* LATEST_LINK = "ultima";

// Hidden names inside an identifier's folder: never a version, removed at start-up.
constexpr const char* STAGING_PREFIX = ".staging-";   // a session's files while they arrive
constexpr const char* REMOVING_PREFIX = ".borrando-"; // a version on its way out
constexpr const char* LINK_PREFIX = ".ultima-";       // the next ultima, before its rename

// The manifest's file names inside a version's folder; no requested file may take them.
constexpr const char* SUMS_FILE = "SHA256SUMS";
constexpr const char* RECORD_FILE = "entrega.txt";
// The output of the course's check, beside the student's files and outside SHA256SUMS.
constexpr const char* CHECK_FILE = "comprobacion.txt";
