// The names of users and groups by id, from the system's user database.
//
// Thread safety: safe from any thread (the reentrant lookups).
#pragma once

#include <sys/types.h>

#include <string>

namespace ostrel {

// The name of user `uid` or of group `gid`; "" when the id has none.
std::string UserNameOf(uid_t uid);
std::string GroupNameOf(gid_t gid);

}  // namespace ostrel
