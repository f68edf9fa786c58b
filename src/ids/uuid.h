#pragma once
// Random (version 4) UUIDs from libuuid: 36 characters, lower-case hex with hyphens
// ("xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx"). Thread-safe.

#include <string>

namespace qm::ids {

std::string uuid_v4();

}  // namespace qm::ids
