// Whether something the tool is about to trust is the user's own: a
// configuration file (it holds the private key and names the hosts the
// files go to) or a directory of the state the tool keeps between runs.
// Another user who owns it, or who may write to it, could point the tool's
// writes elsewhere, read what it records, or send the user's files to a
// service of their choosing; so such a thing is refused, as git refuses a
// repository of another user and OpenSSH a key file others can write.
//
// Trusted: owned by the effective user or by root, and writable by neither
// group nor others. The check reads what was opened (fstat of the
// descriptor), never the name again. Pure; safe from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/status.h"

namespace ostrel {

// "alice (uid 1000)", or "uid 2001" for a uid with no name.
std::string OwnerText(uid_t uid);
// The permission bits in octal, four digits: "0644".
std::string ModeText(mode_t mode);

// True when `st` is owned by another user than the effective one and root.
bool OwnedByAnother(const struct stat& st);

// OK when `st` (of `path`) is trusted as above. Otherwise the error, with
// `what` naming the kind ("the configuration file", "the state directory"):
//   refusing the state directory /home/u/.ostrel: it belongs to uid 2001
//   (mode 0755), not to you (u (uid 1000)); if it is yours: chown -R u
//   /home/u/.ostrel, otherwise move it away
//   refusing the configuration file config.cfg: group or others can write
//   to it (owner u (uid 1000), mode 0664); chmod go-w config.cfg
Status CheckOwnedByUser(const struct stat& st, std::string_view what, const std::string& path);

}  // namespace ostrel
