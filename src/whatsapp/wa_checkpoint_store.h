#pragma once
// The WhatsApp forward-run flag in the cache database's one-row `wa_checkpoint`: set while a forward
// run has begun and not completed, so the next run knows it resumes. Opening upgrades a legacy
// four-column table in place (`run_start_anchor`, `run_in_progress`).
//
// The store holds only the database path; every operation opens its own connection ("WA cache DB").
// Failures are Database errors (db.unspecified) with the step's prefix; the store logs nothing. Its
// table is emptied when another account signs in.

#include <string>
#include <string_view>

#include "error/app_error.h"

namespace qm::whatsapp {

inline constexpr std::string_view kWaCheckpointTable = "wa_checkpoint";

class WaCheckpointStore {
 public:
  // Creates the table (WAL mode) and adds the run columns a legacy table lacks. Errors: the
  // connection's, Database "WA checkpoint store init: {error}", the column step's.
  static error::Result<WaCheckpointStore> open(std::string path);

  // True while a forward run is marked; an empty table is false.
  error::Result<bool> read_forward_run() const;
  error::Result<void> mark_forward_run() const;
  // Clears the mark (and the run anchor).
  error::Result<void> clear_forward_run() const;

  const std::string& path() const { return path_; }

 private:
  explicit WaCheckpointStore(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace qm::whatsapp
