#pragma once
// The one list of cache-database tables that belong to whoever is signed in (user_scoped_state.h).
// It lives here, and not beside each store, because a store's own static registration vanishes from
// the program when nothing else pulls its object file out of the static library. A store that adds
// such a table adds its name to the list in user_scoped_tables.cpp; nothing else is needed.

#include <string_view>
#include <vector>

namespace qm::app {

// Every user-scoped table name, in the order they are cleared.
const std::vector<std::string_view>& user_scoped_tables();

// Registers every listed table; start-up calls it before any account-owner check can run.
void register_user_scoped_tables();

}  // namespace qm::app
