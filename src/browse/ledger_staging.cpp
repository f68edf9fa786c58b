/*
 * Copies one user's message GUIDs from the ledger database into a TEMP table on the caller's
 * connection. The table is created first; then the ledger file is attached, read and detached, and
 * the outer routine turns errors into log lines.
 */
#include "browse/ledger_staging.h"

#include "log/log.h"

namespace qm::browse {

namespace {
constexpr std::string_view kLedgerLogTarget = "im_ledger";
}  // namespace

error::Result<std::int64_t> copy_ledger_guids(const imessage::GuidLedger& ledger, db::Connection& conn) {
  {
    auto attach = conn.prepare("ATTACH DATABASE ?1 AS qm_ledger");
    if (!attach) return error::fail(attach.error().app("im_guid_ledger attach"));
    if (auto b = attach->bind(1, ledger.path()); !b) return error::fail(b.error().app("im_guid_ledger attach"));
    if (auto r = attach->run(); !r) return error::fail(r.error().app("im_guid_ledger attach"));
  }
  auto copy = [&]() -> db::SqlResult<std::int64_t> {
    // GUIDs already staged are ignored and not counted, so copying an unchanged ledger twice on
    // one connection gives 0 the second time.
    auto st = conn.prepare(
        "INSERT OR IGNORE INTO qm_uploaded (guid) SELECT message_guid FROM qm_ledger.im_guid_ledger WHERE user_id = "
        "?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, ledger.user_id()); !b) return std::unexpected(b.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return conn.changes();
  };
  auto copied = copy();  // the statement is gone before the detach, which a live statement would block
  (void)conn.exec("DETACH DATABASE qm_ledger");
  if (!copied) return error::fail(copied.error().app("im_guid_ledger copy guids"));
  return *copied;
}

void load_uploaded_guid_ledger(db::Connection& conn, const std::optional<imessage::GuidLedger>& ledger) {
  if (auto r = conn.exec("CREATE TEMP TABLE IF NOT EXISTS qm_uploaded (guid TEXT PRIMARY KEY)"); !r) {
    log::warn(kLedgerLogTarget, "qm_uploaded create failed — ledger ignored", {{"error", r.error().text}});
    return;
  }
  // The table exists by now even without a ledger, so SQL that names it still prepares, and an
  // empty table excludes no message.
  if (!ledger) return;
  auto copied = copy_ledger_guids(*ledger, conn);
  if (copied) {
    log::debug(kLedgerLogTarget, "qm_uploaded staged", {{"guids", *copied}});
  } else {
    log::warn(kLedgerLogTarget, "qm_uploaded fill failed — counting without ledger",
              {{"error", copied.error().message}});
  }
}

}  // namespace qm::browse
