// The keeper's side of a session's channel (see channel.h): the one process that reaches the
// storage serves there what a session's process asks, one request at a time, in the order of a
// submission: the identifier, its password, the staging folder, each file, the commit.
#pragma once

#include "server/options.h"
#include "server/report.h"
#include "server/store/disk.h"
#include "server/store/guesses.h"
#include "server/store/new_identifiers.h"

#include <atomic>

// Sends the session tag (its number and the client's address, as the listener accepted them) its
// settings on channel, then serves its requests there until the session closes it, or until it
// asks something out of turn or about another identifier, which is reported and ends the
// channel. A new identifier counts in registrations against the client's address (without a
// roster); a password checked counts in guesses, which may hold it back. Once its password
// matches or is registered, signed_in (when given) is set: the listener caps per address only the
// sessions not yet signed in. The passwords and codes are on accounts (under --cuentas), or on
// disk when it is not given. What the session staged and did not commit is removed before it
// returns; channel stays open.
void serve_session(int channel, const ServerOptions& options, Disk& disk, const SessionTag& tag,
                   NewIdentifiers& registrations = keeper_new_identifiers(),
                   std::atomic<bool>* signed_in = nullptr, Guesses& guesses = keeper_guesses(),
                   Disk* accounts = nullptr);
