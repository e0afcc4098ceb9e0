// The naming rules of a tree run, one each way.
//
// Local path to archive name (the uploads and Sync): a walked file's
// absolute path p becomes its archive name through NameRule. The upload
// commands and Sync share the rule; they differ only in how often the trim
// path is cut (NameRule::upload_cuts):
//   - without a prefix: the trim path is cut once from the start of p by the
//     uploads; Sync leaves p as it is;
//   - with a prefix and a trim path: the prefix is put before p less the trim
//     path (the uploads cut it twice when p starts with it twice, Sync once);
//   - with a prefix alone: the prefix followed by p's last element;
//   - then backslashes become slashes with `transwinsep`.
// A cut is a plain comparison of leading bytes (no path-element check).
//
// Archive name to local path (the restore): RestorePath. Names come from the
// service and are untrusted: the result is a relative path below the target
// directory, or a refusal saying why.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "base/status.h"
#include "base/utf8.h"

namespace ostrel {

struct NameRule {
  std::string trimpath;
  std::string prefix;
  bool transwinsep = false;
  // The uploads' rule (true) or Sync's (false): see the file comment.
  bool upload_cuts = true;

  std::string ArchiveName(const std::string& path) const;
};

// The names one upload or sync run gives its walked files, checked before
// anything is sent for a file: an archive name is the name of one local
// path, and a name the service cannot store is refused. Two files that the
// naming rule gives one name (a prefix without a trim path keeps only base
// names) are a failure of the second, never a silent skip: the vault would
// lack a file and nothing would say so. The same path met twice (two
// symbolic links followed to one file) is one file, sent once. A file with
// several hard links has one archive per name. Used by the thread that
// dispatches the walk's files.
class RunNames {
 public:
  enum class Verdict {
    kSend,     // the first file of this name
    kAgain,    // the same path under the same name again: skipped (logged)
    kRefused,  // *why says why (not logged)
  };
  // `dir`: the run's --dir as given; `rule`: its naming rule (for the way
  // out a refusal names).
  RunNames(const std::string& dir, const NameRule& rule);
  Verdict Check(const std::string& path, const std::string& archive, Status* why);

 private:
  std::string advice_;
  std::unordered_map<std::string, std::string> owners_;  // archive -> path
};

// The refusal of a name that is not valid UTF-8.
inline constexpr const char* kNotUtf8 = "not valid UTF-8: the service stores only UTF-8 names";

// `key` with every backslash replaced by "/".
std::string TransWinSep(std::string key);

// Sync's rule as a function of its own.
std::string SyncArchiveName(const std::string& path, const std::string& trimpath,
                            const std::string& prefix, bool transwinsep);

// The path, relative to the target directory, that archive `name` listed
// under `prefix` is restored to: the name less the prefix, leading "/"
// removed. Refused (an error saying why): a name that does not start with
// the prefix, is empty after it, holds a NUL byte, or has a "." or ".."
// component (an empty component, "a//b", is dropped as "/" is). The result
// never starts with "/" and never leaves the directory by its text; links
// already in the directory are the opener's concern (tree/beneath.h).
Status RestorePath(std::string_view name, std::string_view prefix, std::string* rel);

}  // namespace ostrel
