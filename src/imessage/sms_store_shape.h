#pragma once
// What the message database readers need of an `sms.db` (or a Mac's `chat.db`) in each layout, and
// what they read only when it is there. Later iOS versions added columns the readers select (the
// archived body `attributedBody`, `associated_message_type`, the join's `message_date`, ...); a
// database without them is read without them (logged once per file). Only a missing message, chat,
// handle or chat/message join table, or one of their key columns, makes it unreadable.
//
// Blocking; works on the caller's connection.

#include <string>
#include <string_view>

#include "backup/apple_time.h"
#include "db/connection.h"
#include "db/store_shape.h"
#include "error/app_error.h"

namespace qm::imessage {

// The start of the sentence every reader's failure to read the database becomes.
inline constexpr std::string_view kMessageDbUnreadable = "The Messages database in this backup could not be read";

// "The Messages database in this backup could not be read (<reason>)."
std::string message_db_unreadable(std::string_view reason);

// The sentence for an error a reader of the database ended with (its own text is for the log).
std::string message_db_unreadable(const error::AppError& error);

// The Parse error with the sentence for an open that failed.
error::AppError message_db_open_failed(const db::SqlError& error);

// Reads the shape of the database on `conn` in the layout `schema` and stands in for the optional
// parts it lacks; `store` names it in the one log line of what it lacks. Parse error with the sentence
// when a key part is missing or the schema cannot be read.
error::Result<db::StoreShape> fit_message_db(db::Connection& conn, backup::SmsSchema schema, std::string_view store);

}  // namespace qm::imessage
