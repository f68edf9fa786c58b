#pragma once
// The loopback bridge (`quillmere --serve`): the page and the command bridge over HTTP on 127.0.0.1,
// for a real browser.
//
// `run` runs the setup hook, binds 127.0.0.1 on a port the system picks, makes a per-launch token (32
// random bytes, as hex) and writes one line on the output descriptor:
//   {"serve":{"url":"http://127.0.0.1:{port}/#qm-token={token}"}}
// Every request must carry `Host: 127.0.0.1:{port}` and, when it has an `Origin`, the origin
// `http://127.0.0.1:{port}`; the bridge's own paths also need the token. A request failing any of
// these gets 403 with an empty body and runs nothing. No CORS header is ever sent; the token is
// compared in constant time and never logged.
//   GET  /__qm/bridge.js                        the page's bridge object (no token needed)
//   POST /__qm/invoke   Authorization: Bearer {token}, body {"cmd":…,"args":{…}}
//                       → {"ok":<result>} or {"err":<AppError object or text>}
//   GET  /__qm/events?token=…                   Server-Sent Events, `data: {"event":…,"payload":…}`
//                                               in emission order
//   GET  /__qm/asset?path=…&token=…             a local file through the asset protocol
//   GET  anything else                          the page's files from `resolve_page`, HTML answers
//                                               with their CSP header and the bridge object first
//                                               in <head>; other files as stored (brotli) for a
//                                               client that accepts br, else decompressed
// No answer is compressed at request time. A request announcing a body over 16 MiB gets 413 before any
// of it is read (a Content-Length that is not one decimal number: 400), and a request not wholly read
// within 2 s of the worker starting to wait for it loses its connection; the connection is closed
// after each of these refusals and after a 403. The listen backlog is the system's largest.
// Calls count as from the local page of window "main" and pass the one gate; window built-ins are
// no-ops (`is_maximized` false), dialogs take the scripted answers in order (null once used up).
// SIGINT, SIGTERM or `plugin:process|exit` stop the server and deliver the exit event.
//
// Thread-safety: one `run` at a time per process (it owns the SIGINT/SIGTERM handlers while it runs).

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"
#include "shell/assets/asset_table.h"
#include "shell/shell_backend.h"

namespace qm::shell::serve {

using PageAsset = assets::PackedAsset;

// The page's file for a request path (as sent, still percent-encoded); nullopt answers 404 with
// "asset not found: {path}". `extra_connect_src` is the bridge's own origin, for the CSP.
using PageResolver =
    std::function<std::optional<PageAsset>(std::string_view path, std::string_view extra_connect_src)>;

// Scripted dialog answers: a path, or nullopt for "cancelled".
using DialogAnswers = std::vector<std::optional<std::string>>;

// A JSON list whose items are each a path text or null. Error: Io when the file cannot be read,
// Parse when it holds anything else, each message naming the file.
error::Result<DialogAnswers> load_dialog_answers(const std::filesystem::path& file);

struct ServeOptions {
  PageResolver resolve_page;
  DialogAnswers dialog_answers;
  int out_fd = 1;
};

std::unique_ptr<ShellBackend> make_backend(ServeOptions options);

}  // namespace qm::shell::serve
