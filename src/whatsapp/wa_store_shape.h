#pragma once
// What the WhatsApp readers need of a chat store, and what they read only when it is there. WhatsApp
// has added tables and columns over its versions: a store without push names (`ZWAPROFILEPUSHNAME`),
// group members (`ZWAGROUPMEMBER`), media items or a decoration column such as `ZWAMEDIAITEM.ZTITLE`
// is read without them (logged once per store); only a missing session or message table, or one of
// their key columns, makes the store unreadable. Every reader of the store fits its connection first,
// so the listing, the counts and the sync agree on what can be read.
//
// Blocking; works on the caller's connection.

#include <string>
#include <string_view>

#include "db/connection.h"
#include "db/store_shape.h"
#include "error/app_error.h"

namespace qm::whatsapp {

// The start of the sentence every reader's failure to read the store becomes.
inline constexpr std::string_view kWaStoreUnreadable = "WhatsApp's chat store in this backup could not be read";

// "WhatsApp's chat store in this backup could not be read (<reason>)."
std::string wa_store_unreadable(std::string_view reason);

// The sentence for an error a reader of the store ended with: the error's own when it is that
// sentence already, the damaged file's for a read cut short, a general one otherwise. The error's own
// text (SQL and all) is for the log.
std::string wa_store_unreadable(const error::AppError& error);

// Reads the shape of the store on `conn` and stands in for the optional parts it lacks; `store` names
// it in the one log line of what it lacks. Parse error with the sentence when a key part is missing or
// the schema cannot be read.
error::Result<db::StoreShape> fit_wa_store(db::Connection& conn, std::string_view store);

// The same for an open that failed.
error::AppError wa_store_open_failed(const db::SqlError& error);

}  // namespace qm::whatsapp
