#pragma once
// The process-wide log identity behind the two identity brackets of every log line: the user
// identifier and user name of the signed-in session, both absent at start.
//
// Thread-safety: read under a shared lock for every line, written under the exclusive lock.

#include <string>
#include <string_view>

namespace qm::log {

void set_log_user_id(std::string_view user_id);
void set_log_user_name(std::string_view user_name);
// Empties both.
void clear_log_identity();

// "(not logged in)" while no user identifier is stored; else the user name, or "unknown" without one.
std::string log_user_name_tag();
// The user identifier, or "none".
std::string log_user_id_tag();

// Appends "[<name tag>] [<id tag>] " from one consistent reading (for the line formatter).
void append_identity_brackets(std::string& out);

}  // namespace qm::log
