/*
 * Describes the tables and columns the WhatsApp readers expect in a chat store and hands that
 * description to the shared shape check. It also supplies the words with which failures are
 * reported, so opening, fitting and reading the store end in the same sentence.
 */
#include "whatsapp/wa_store_shape.h"

#include "log/log.h"

namespace qm::whatsapp {

namespace {

constexpr db::StoreWords kWaWords{"wa_diag", "WA chat store", kWaStoreUnreadable, "a WhatsApp"};

constexpr std::string_view kSessionKeys[] = {"Z_PK", "ZSESSIONTYPE", "ZCONTACTJID"};
constexpr db::OptionalColumn kSessionExtras[] = {{"ZPARTNERNAME"}, {"ZCONTACTIDENTIFIER"}, {"ZGROUPINFO"}};
constexpr std::string_view kMessageKeys[] = {"Z_PK",        "ZCHATSESSION", "ZMESSAGEDATE",
                                             "ZTEXT",       "ZMESSAGETYPE", "ZISFROMME"};
constexpr db::OptionalColumn kMessageExtras[] = {{"ZMEDIAITEM"}, {"ZFROMJID"}, {"ZGROUPMEMBER"}, {"ZSTANZAID"}};
constexpr std::string_view kMediaKeys[] = {"Z_PK", "ZMEDIALOCALPATH", "ZMESSAGE"};
constexpr db::OptionalColumn kMediaExtras[] = {{"ZTITLE"}, {"ZFILESIZE"}, {"ZMOVIEDURATION"}};
constexpr std::string_view kMemberKeys[] = {"Z_PK", "ZCHATSESSION", "ZMEMBERJID"};
constexpr db::OptionalColumn kMemberExtras[] = {{"ZCONTACTNAME"}, {"ZFIRSTNAME"}, {"ZISACTIVE"}};
constexpr std::string_view kPushNameKeys[] = {"ZJID", "ZPUSHNAME"};

// The flag tells whether the store may lack the table: the session and message tables are
// required, the other three are not. The first list holds a table's key columns, the second those
// it can be read without.
constexpr db::ExpectedTable kWaTables[] = {
    {"ZWACHATSESSION", false, kSessionKeys, kSessionExtras},
    {"ZWAMESSAGE", false, kMessageKeys, kMessageExtras},
    {"ZWAMEDIAITEM", true, kMediaKeys, kMediaExtras},
    {"ZWAGROUPMEMBER", true, kMemberKeys, kMemberExtras},
    {"ZWAPROFILEPUSHNAME", true, kPushNameKeys, {}},
};

}  // namespace

std::string wa_store_unreadable(std::string_view reason) { return db::unreadable_sentence(kWaWords, reason); }

std::string wa_store_unreadable(const error::AppError& error) { return db::unreadable_sentence(kWaWords, error); }

error::AppError wa_store_open_failed(const db::SqlError& error) {
  // The database's own text goes to the log, while the returned error carries just the reader's
  // sentence.
  log::warn(kWaWords.log_target, "WA chat store: cannot open", {{"error", error.text}});
  return error::AppError::parse(wa_store_unreadable(db::unreadable_file_reason(error)));
}

error::Result<db::StoreShape> fit_wa_store(db::Connection& conn, std::string_view store) {
  return db::fit_or_refuse(conn, kWaTables, store, kWaWords);
}

}  // namespace qm::whatsapp
