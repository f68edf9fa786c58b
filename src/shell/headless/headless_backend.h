#pragma once
// The headless shell: the command bridge as JSON lines on two file descriptors (standard input and
// output for `quillmere --headless`), with a stand-in window "main" that only logs its operations.
//
// Requests, one per line: {"id":…,"cmd":"…","args":{…}} ("args" may be left out; "id" is a number or
// a string and is echoed as written). Answers, one line each:
//   {"id":…,"ok":<result>}            the command's JSON result
//   {"id":…,"err":<AppError object>}  the command's error
//   {"id":…,"err":"<text>"}           a refusal of the bridge: unknown command, rejected arguments,
//                                     a "plugin:" command (refused until the permission table exists)
//   {"id":null,"err":"invalid request: <reason>"}  a line that is not a request (shell/bridge_request.h;
//                                     the id is echoed when it could be read); the bridge reads on
//   {"id":…,"err":"invalid request: line longer than 16777216 bytes"}  such a line is skipped to its
//                                     end without being kept
// Events: {"event":"…","payload":…}. Every line is written whole under one lock. Blank lines are
// skipped.
//
// `run` runs the setup hook before it reads the first line. At end of input it stops reading, waits
// until every started command has answered and the session restore is done (at most its 3 s cap),
// then delivers the exit event and returns 0. SIGINT or SIGTERM stop the reading too and deliver the
// exit event without waiting for running commands.
//
// Thread-safety: one `run` at a time per process (it owns the SIGINT/SIGTERM handlers while it runs).

#include <memory>

#include "shell/shell_backend.h"

namespace qm::shell::headless {

std::unique_ptr<ShellBackend> make_backend(int in_fd = 0, int out_fd = 1);

}  // namespace qm::shell::headless
