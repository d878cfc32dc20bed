// The sessions served at once: one process for each accepted connection, up to -n of them,
// each running the session's program afresh and reaching the storage only through its channel
// to the keeper, a thread of the listening process for each session. A session's process
// shares nothing with the others, so that its crash, hang or hostile input never stops or slows
// another session or the listener.
#pragma once

#include "server/options.h"
#include "server/store/disk.h"

#include <memory>
#include <string>

// What the listening process starts each session with.
struct SessionStart {
    int program;       // the session's program (open_session_program)
    int null;          // /dev/null, for the session's standard input and output
    int report_budget; // the report's budget of lines, shared with every session (report_budget.h)
    Disk& disk;        // the storage, which the keeper alone reaches
    std::string run;   // the name of this run in the report (start_report_run)
    Disk* accounts = nullptr; // the accounts shared with other servers (--cuentas), if any
};

// Accepts connections on listener and serves each in a process of its own with the settings in
// force when it was accepted, until a stop signal arrives on wake (see signals.h); then stops
// accepting, lets the running sessions finish within the stop's grace (-g) and ends those that
// have not. At each reload signal the files that options name are read again: new sessions get
// what they say, those running keep theirs, and a file that cannot be read leaves the settings
// as they were, which is reported. Returns the exit status: 0 after a stop, 1 when the listening
// socket became unusable.
int serve_sessions(int listener, int wake, std::shared_ptr<const ServerOptions> options,
                   const SessionStart& start);
