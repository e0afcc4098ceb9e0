/*
 * Restores one backup snapshot below a directory, and checks the archives that a repository's
 * snapshots name. A restore loads and decodes the manifest, turns its entries into a Plan, and
 * feeds them in manifest order through PlanSource to a TreeRun. SnapshotRestore::Filter settles on
 * the dispatching thread what needs no transfer, Task fetches contents and makes hard links, and
 * FinishDirs sets directory metadata once the tasks have ended. A link task waits on the Settled
 * of the file it names. The check compares each manifest with the vault listing and, when asked,
 * reads the archives that passed.
 */
#include "commands/restore_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "backup/entry_restore.h"
#include "backup/manifest.h"
#include "backup/repo_reader.h"
#include "base/goformat.h"
#include "base/json_lines.h"
#include "base/path.h"
#include "base/syserror.h"
#include "base/term_text.h"
#include "base/utf8.h"
#include "base/writer.h"
#include "cli/option_table.h"
#include "commands/commands.h"
#include "commands/dir_options.h"
#include "commands/json_output.h"
#include "commands/locked_run.h"
#include "local/digest.h"
#include "local/file_stamp.h"
#include "local/status_line.h"
#include "local/walk.h"
#include "log/logext.h"
#include "state/appdir.h"
#include "state/mdownload_record_mgr.h"
#include "backup/encrypted_download.h"
#include "backup/encrypted_repo.h"
#include "backup/keys.h"
#include "tree/beneath.h"
#include "tree/dry_run.h"
#include "tree/filter.h"
#include "tree/naming.h"
#include "tree/restore_file.h"
#include "tree/tree_run.h"
#include "tree/vault_listing.h"

namespace ostrel {

// ---- Command records and their options ----

namespace {

// The same table sets the defaults, registers the flags and, through its Required rows, lets
// CheckRequired refuse a run without a vault, snapshot or directory. It is allocated on first use
// and not destroyed, so it does not depend on the order of static destruction at exit.
const OptionTable<RestoreSnapshotOpts>& RestoreSnapshotTable() {
  static const OptionTable<RestoreSnapshotOpts>& t = *new OptionTable<RestoreSnapshotOpts>{
      {"vault", &RestoreSnapshotOpts::vault, "", "the vault name",
       Required{"RestoreSnapshot must indicate vault"}},
      {"snapshot", &RestoreSnapshotOpts::snapshot, "", "the snapshot id, or latest",
       Required{"RestoreSnapshot must indicate --snapshot (an id, or latest)"}},
      {"dir", &RestoreSnapshotOpts::dir, "", "the directory to restore into",
       Required{"RestoreSnapshot must indicate --dir"}},
      {"repo", &RestoreSnapshotOpts::repo, kDefaultRepo, "the repository name in the vault"},
      {"path", &RestoreSnapshotOpts::paths, "restore only this path of the snapshot (repeatable)"},
      {"dryrun", &RestoreSnapshotOpts::dryrun, false, "list what would be restored, change nothing"},
      {"json", &RestoreSnapshotOpts::json, false, "one JSON object per entry and a summary"},
      {"password-file", &RestoreSnapshotOpts::password_file, "",
       "the file holding the repository's password"},
  };
  return t;
}

const OptionTable<CheckBackupOpts>& CheckBackupTable() {
  static const OptionTable<CheckBackupOpts>& t = *new OptionTable<CheckBackupOpts>{
      {"vault", &CheckBackupOpts::vault, "", "the vault name",
       Required{"CheckBackup must indicate vault"}},
      {"repo", &CheckBackupOpts::repo, kDefaultRepo, "the repository name in the vault"},
      {"read-data", &CheckBackupOpts::read_data, false, "download and verify every data archive"},
      {"read-data-subset", &CheckBackupOpts::subset, "", "download and verify slice K of N"},
      {"json", &CheckBackupOpts::json, false, "one JSON object per damage and a summary"},
      {"password-file", &CheckBackupOpts::password_file, "",
       "the file holding the repository's password"},
  };
  return t;
}

const char* const kPasswordFileHelp =
    "\n    --password-file  the file holding the password of an encrypted repository (only its "
    "owner may read it); else the file OSTREL_PASSWORD_FILE names, else it is asked on the "
    "terminal\n    ";

}  // namespace

// Two tables fill this struct, and CmdRestoreSnapshot registers the same two. A table added in
// only one of the places would leave flags without defaults or defaults without flags.
RestoreSnapshotOpts::RestoreSnapshotOpts() {
  SetDefaults(RestoreSnapshotTable(), *this);
  SetDefaults(FilterTable<RestoreSnapshotOpts>(), *this);
}

RestoreSnapshotOpts& RestoreSnapshotOptions() { return CommandOptions<RestoreSnapshotOpts>(); }

CheckBackupOpts::CheckBackupOpts() { SetDefaults(CheckBackupTable(), *this); }

CheckBackupOpts& CheckBackupOptions() { return CommandOptions<CheckBackupOpts>(); }

// The record is made on the first call, and later calls return the same one. The callback is
// written out because two tables have to be registered; CmdCheckBackup has one and passes it
// directly.
Command& CmdRestoreSnapshot() {
  static Command& c = MakeCommand(
      restoreSnapshot,
      {"RestoreSnapshot [--vault vaultname] [--snapshot id|latest] [--dir target] [options]",
       "restore a snapshot of a backup into a directory",
       std::string("\nRestoreSnapshot brings the entries of one snapshot that Backup made back below a "
        "directory\n\n"
        "The --vault option specify the vault name\n\n"
        "The --snapshot option names the snapshot: its id (GetSnapshotList lists them), or "
        "latest for the newest\n\n"
        "The --dir option specify the directory to restore into (made when missing)\n\n"
        "Files, directories (empty ones too), symbolic links (made, never followed), hard links "
        "(as links\nto the first name within the snapshot) and FIFOs come back with their modes "
        "and modification\ntimes, directories' times set after their contents; sparse files get "
        "their zero runs as holes.\nRun as root the owners come back too (by name where the name "
        "exists here, else by number);\nrun as another user everything is that user's and the "
        "setuid and setgid bits are dropped.\nNothing is written outside --dir and no link below "
        "it is followed. Each file is fetched from\nthe data archive its content names, verified "
        "against that name and its size, written under a\ntemporary name and renamed; a file "
        "already there with the same size and ETag is left as it\nis, so a second restore fetches "
        "nothing, and an interrupted one goes on where it stopped.\nThe exit status is 1 when "
        "any entry could not be restored.\n\n"
        "The options listed below are optional\n\n"
        "    --repo          the repository name in the vault, default backup\n"
        "    --path          restore only this path and what is below it: as the snapshot names "
        "it (a/b),\n"
        "                    or as a path of the source tree (/srv/www/a/b); repeatable\n"
        "    --dryrun        list what would be restored, fetch and change nothing\n"
        "    --json          one JSON object per entry as it ends and a closing summary (JSON "
        "Lines)\n    ") + kDirFilterHelp + kPasswordFileHelp},
      [](FlagSet& flags) {
        RegisterOptions(RestoreSnapshotTable(), RestoreSnapshotOptions(), flags);
        RegisterOptions(FilterTable<RestoreSnapshotOpts>(), RestoreSnapshotOptions(), flags);
      });
  return c;
}

Command& CmdCheckBackup() {
  static Command& c = MakeCommand(
      checkBackup,
      {"CheckBackup [--vault vaultname] [options]",
       "check that every snapshot of a backup can be restored",
       std::string("\nCheckBackup checks the snapshots of a backup repository\n\n"
        "The --vault option specify the vault name\n\n"
        "Every data archive a snapshot names must be listed in the vault with its name as Hash "
        "and the\nsize the snapshot gives. With --read-data each data archive is also downloaded "
        "and the ETag\nof what arrives compared with its name (nothing is kept); --read-data-subset "
        "K/N reads only\nthe K-th of N slices (the same slices on every run), so that a monthly "
        "run with K from 1 to N\nreads the whole repository in N months. The exit status is 1 "
        "when something is damaged, each\nsnapshot and path that is named.\n\n"
        "The options listed below are optional\n\n"
        "    --repo              the repository name in the vault, default backup\n"
        "    --read-data         download and verify every data archive\n"
        "    --read-data-subset  download and verify slice K of N (K/N, K from 1 to N)\n"
        "    --json              one JSON object per damage found and a closing summary (JSON "
        "Lines)\n    ") + kPasswordFileHelp},
      CheckBackupTable(), CheckBackupOptions());
  return c;
}

// ---- Shared parts ----

namespace {

// Logs a failure and hands the status on. LoadSnapshot and CleanPaths log through it themselves,
// so their callers return those statuses without a second Fail.
Status Fail(Status st) {
  LOG_ERROR(st.message());
  return st;
}

// The manifest of the snapshot `wanted` (an id or "latest"), decoded: a
// cached manifest serves an id without any request; otherwise the
// repository's snapshots are listed once.
Status LoadSnapshot(const Config& cfg, const std::string& cmd, const std::string& vault,
                    const std::string& repo, const std::string& wanted, std::string* id,
                    SnapshotHeader* header, std::vector<SnapshotEntry>* entries,
                    const RepoKey* key) {
  std::string text;
  // Starts as not found, so that "latest", which is not looked up in the cache, takes the listing
  // route below just as an id missing from the cache does.
  Status st = Status::NotFound("");
  if (IsSnapshotId(wanted)) {
    st = ReadCachedManifest(vault, repo, wanted, &text);
    if (!st.ok() && !st.IsNotFound()) return Fail(Status::Error(cmd + ": " + st.message()));
    *id = wanted;
  }
  if (st.IsNotFound()) {
    VaultListing snaps;
    if (Status l = VaultListing::Load(cfg, vault, RepoSnapshotPrefix(repo), &snaps); !l.ok()) {
      return Fail(Status::Error(Sprintf("%s: listing the snapshots of %s in vault %s: %s", cmd,
                                        repo, vault, l.message())));
    }
    if (Status p = PickSnapshot(SnapshotIdsOf(snaps, repo), wanted, id); !p.ok()) {
      return Fail(Status::Error(Sprintf("%s: %s (repository %s, vault %s)", cmd, p.message(),
                                        repo, vault)));
    }
    const ListedArchive* listed = snaps.Find(SnapshotArchiveName(repo, *id));
    if (Status m = LoadManifest(cfg, vault, repo, *id, listed, &text, key); !m.ok()) {
      return Fail(Status::Error(Sprintf("%s: snapshot %s: %s", cmd, *id, m.message())));
    }
  }
  // Both routes, cached and fetched, leave the manifest in text as it is stored, so the conversion
  // with the key is done here for either. It works in place and has to come before decoding.
  if (Status m = ManifestOfStored(key, SnapshotArchiveName(repo, *id), &text); !m.ok()) {
    return Fail(Status::Error(Sprintf("%s: snapshot %s: %s", cmd, *id, m.message())));
  }
  if (Status d = DecodeManifest(text, header, entries); !d.ok()) {
    return Fail(Status::Error(Sprintf("%s: snapshot %s: %s", cmd, *id, d.message())));
  }
  return Status::OK();
}

// For a hard link that is made a file, the metadata comes from the link's own entry, while size
// and ETag come from Planned::content.
EntryMeta MetaOf(const SnapshotEntry& e) {
  EntryMeta m;
  m.mode = e.mode;
  m.uid = e.uid;
  m.gid = e.gid;
  m.user = e.user;
  m.group = e.group;
  m.mtime_ns = e.mtime_ns;
  return m;
}

// ---- RestoreSnapshot: what is restored ----

// One entry of the snapshot that the run restores.
struct Planned {
  // Points into the entries vector given to Plan::Make, as content does; that vector must outlive
  // the plan and must not be resized.
  const SnapshotEntry* entry = nullptr;
  std::string rel;  // below the target; "." is the target itself
  // What is made: a hard link whose first name is left out is made a file
  // (and the others of that file link to it).
  EntryType kind = EntryType::kFile;
  // The same as entry, except for a hard link made a file: there it is the entry of the left-out
  // first name.
  const SnapshotEntry* content = nullptr;  // files: size, ETag, holes
  std::string link_to;  // hard links: the rel of the file they name
  Status refused;       // a name that cannot be restored
};

// A file other entries link to: whether it has been restored, once known.
class Settled {
 public:
  // Called when the file has ended, well or not. A way out of a file's restore that skips it would
  // leave the file's link tasks waiting in Wait.
  void Set(bool ok) {
    std::lock_guard<std::mutex> l(mu_);
    done_ = true;
    ok_ = ok;
    cv_.notify_all();
  }
  // Blocks the calling task until Set has run. The predicate is tested before sleeping, so a file
  // that ended before its link's task began does not leave that task asleep.
  bool Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return done_; });
    return ok_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;
};

// The entries chosen by --path and the filters, in the manifest's order
// (parents before children), each named below the target.
class Plan {
 public:
  // Walks the manifest once. An entry that cannot be restored stays in the plan with refused set,
  // so that it is reported by itself instead of failing the whole plan; an entry not chosen is
  // dropped. Links are resolved in the same pass, which relies on a file coming before the links
  // that name it.
  Status Make(const std::vector<SnapshotEntry>& entries, const std::vector<std::string>& paths,
              const PathFilter& filter, const std::string& dir) {
    std::unordered_map<std::string, const SnapshotEntry*> files;  // by rel
    std::unordered_map<std::string, std::string> substitute;  // left-out first name -> its stand-in
    for (const SnapshotEntry& e : entries) {
      Planned p;
      p.entry = &e;
      p.kind = e.type;
      p.content = &e;
      if (e.path == ".") {
        p.rel = ".";
      } else if (Status st = RestorePath(e.path, "", &p.rel); !st.ok()) {
        // The raw manifest path only serves as a name for the report; a refused entry must not
        // reach the file system with it.
        p.rel = e.path;
        p.refused = st;
      } else if (Status c = CheckRestoredPath(p.rel, dir + "/" + p.rel); !c.ok()) {
        p.refused = c;  // e.g. the name of a temporary file of ours
      }
      // The data archive is named from the ETag, so content without a valid one cannot be fetched.
      // An empty file needs no archive and passes without it.
      if (p.refused.ok() && e.type == EntryType::kFile && e.size > 0 && !IsEtagText(e.etag)) {
        p.refused = Status::Error("a file without the ETag of its content");
      }
      // Recorded before the choice below, because a chosen link may name a file that --path or the
      // filters leave out, and then needs that file's entry for its content.
      if (e.type == EntryType::kFile && p.refused.ok()) files.emplace(p.rel, &e);
      if (!Chosen(p.rel, e.type == EntryType::kDir, paths, filter)) continue;
      if (p.refused.ok() && !taken_.insert(p.rel).second) {
        p.refused = Status::Error("another entry of the snapshot has this path");
      }
      if (p.refused.ok() && e.type == EntryType::kHardlink) {
        std::string first;
        // The target goes through RestorePath as the entries' own paths do, so that it has the
        // form of the keys in files. A target that fails there, or whose file comes later in the
        // manifest, is refused.
        const auto f = RestorePath(e.target, "", &first).ok() ? files.find(first) : files.end();
        // Say a/x is a file left out by a filter, and b/y and c/z are links to it. b/y finds a/x
        // neither chosen nor substituted, so it becomes a file with the content of a/x, and
        // substitute maps a/x to b/y; c/z then links to b/y. Had a/x been chosen, both would link
        // to a/x.
        if (f == files.end()) {
          p.refused = Status::Error("a hard link to " + TermSafe(e.target) +
                                    ", which is no file of the snapshot before it");
        } else if (chosen_files_.count(first) != 0) {
          p.link_to = first;
        } else if (auto s = substitute.find(first); s != substitute.end()) {
          p.link_to = s->second;
        } else {
          // The first name is left out: this name gets the content.
          substitute.emplace(first, p.rel);
          p.kind = EntryType::kFile;
          p.content = f->second;
        }
      }
      if (p.refused.ok() && p.kind == EntryType::kFile) chosen_files_.insert(p.rel);
      // Made only for files that links name; for others SettledOf returns null and there is nobody
      // to tell. Since this happens while planning, the tasks only read the map and need no lock
      // on it.
      if (!p.link_to.empty() && settled_.count(p.link_to) == 0) {
        settled_.emplace(p.link_to, std::make_unique<Settled>());
      }
      index_.emplace(p.rel, items_.size());
      items_.push_back(std::move(p));
    }
    return Status::OK();
  }

  const std::vector<Planned>& items() const { return items_; }
  // Leads from a TreeItem back to its plan entry. Filter, Task and the dry run dereference the
  // result unchecked, which holds because PlanSource takes its rels from items_. The pointers stay
  // valid only while items_ does not change.
  const Planned* Find(const std::string& rel) const {
    auto it = index_.find(rel);
    return it == index_.end() ? nullptr : &items_[it->second];
  }
  // The file `rel` others link to, or null.
  Settled* SettledOf(const std::string& rel) const {
    auto it = settled_.find(rel);
    return it == settled_.end() ? nullptr : it->second.get();
  }

 private:
  // Whether the --path rules and the filters take `rel`: a path given or
  // below one, and kept by the filters with each directory on its way.
  bool Chosen(const std::string& rel, bool is_dir, const std::vector<std::string>& paths,
              const PathFilter& filter) {
    // With --path a/b, the rel a/b is equal and a/b/c is below it, as a slash follows the 3 bytes
    // of a/b; a/bc has a c there and is not taken. The directory a is not chosen either, so if it
    // must be made for a/b it does not get the snapshot's metadata.
    if (!paths.empty()) {
      bool below = false;
      for (const std::string& p : paths) {
        below = below || p == "." || rel == p ||
                (rel.size() > p.size() && rel.compare(0, p.size(), p) == 0 && rel[p.size()] == '/');
      }
      if (!below) return false;
    }
    if (rel == "." || filter.empty()) return true;
    const size_t slash = rel.rfind('/');
    // A directory left out takes what is below it along, even when the filters would keep the
    // entry itself.
    if (slash != std::string::npos && !DirKept(rel.substr(0, slash), filter)) return false;
    return filter.Keeps(rel, is_dir);
  }
  // Asks about the topmost directory first: for a/b/c about a, then a/b, then a/b/c, stopping at
  // the first refusal. The answers are stored in dirs_, so a directory with many files is put to
  // the filters once.
  bool DirKept(const std::string& dir, const PathFilter& filter) {
    if (auto it = dirs_.find(dir); it != dirs_.end()) return it->second;
    const size_t slash = dir.rfind('/');
    const bool kept = (slash == std::string::npos || DirKept(dir.substr(0, slash), filter)) &&
                      filter.Keeps(dir, true);
    dirs_.emplace(dir, kept);
    return kept;
  }

  std::vector<Planned> items_;
  std::unordered_map<std::string, size_t> index_;
  std::unordered_set<std::string> taken_;
  std::unordered_set<std::string> chosen_files_;
  // Held by pointer, since a Settled contains a mutex and cannot be moved.
  std::unordered_map<std::string, std::unique_ptr<Settled>> settled_;
  std::unordered_map<std::string, bool> dirs_;
};

// The plan's entries as the tree run's items.
class PlanSource : public ItemSource {
 public:
  // Keeps references to the plan, dir and repo, and the key's pointer, null for a plain
  // repository; all must outlive the run that pulls the items.
  PlanSource(const Plan& plan, const std::string& dir, const std::string& repo,
             const RepoKey* key)
      : plan_(plan), dir_(dir), repo_(repo), key_(key) {}
  bool Next(TreeItem* item) override {
    if (at_ >= plan_.items().size()) return false;
    const Planned& p = plan_.items()[at_++];
    *item = TreeItem();
    item->rel = p.rel;
    item->path = p.rel == "." ? dir_ : dir_ + "/" + p.rel;
    // Only files get a size and, with an ETag, an archive name. Report chooses between its two
    // success messages by whether the archive name is empty.
    if (p.kind == EntryType::kFile) {
      item->size = static_cast<int64_t>(p.content->size);
      item->etag = p.content->etag;
      if (!item->etag.empty()) item->archive = RepoDataName(key_, repo_, item->etag);
      // In an encrypted repository the archive is the sealed form, with a size and an ETag of its
      // own; item->size and item->etag go on describing the plain file.
      if (key_ != nullptr && !item->etag.empty()) {
        item->stored_size = SealedSize(item->size);
        item->stored_etag = p.content->stored_etag;
      }
    }
    return true;
  }
  int64_t Failures() const override { return 0; }

 private:
  const Plan& plan_;
  const std::string& dir_;
  const std::string& repo_;
  const RepoKey* key_;
  size_t at_ = 0;
};

// A source path of the snapshot (`roots`, as Backup was given them) and
// what lies below it, as the snapshot names them: with one root "." and
// "a/b", with several the root's base name first. "" when `abs` is below
// none of them.
std::string BelowRoots(const std::string& abs, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    // The root "/" becomes empty, so that adding the slash gives "/" and not "//"; /etc then
    // leaves etc.
    const std::string r = root == "/" ? "" : root;
    if (abs != root && abs.compare(0, r.size() + 1, r + "/") != 0) continue;
    const std::string rest = abs == root ? "" : abs.substr(r.size() + 1);
    if (roots.size() == 1) return rest.empty() ? "." : rest;
    const std::string base = r.substr(r.rfind('/') + 1);
    return rest.empty() ? base : base + "/" + rest;
  }
  return "";
}

// The paths of --path, as snapshot paths ("a/b"); "." for all. An absolute
// one is taken as a path of the source tree: below one of the snapshot's
// source paths (`roots`). An error names one that could never be in the
// snapshot.
Status CleanPaths(const std::vector<FlagOccurrence>& given, const std::vector<std::string>& roots,
                  std::vector<std::string>* out) {
  for (const FlagOccurrence& f : given) {
    std::string p = f.value;
    if (!p.empty() && p[0] == '/') {
      p = BelowRoots(CleanPath(p), roots);
      if (p.empty()) {
        return Fail(Status::Error(Sprintf("invalid --path %q: below none of the snapshot's source "
                                          "paths", f.value)));
      }
    }
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    while (p.compare(0, 2, "./") == 0) p.erase(0, 2);
    // An empty value, "." and "./" all ask for the whole snapshot; the last has lost its slash
    // above.
    if (p == "." || p.empty()) {
      out->push_back(".");
      continue;
    }
    std::string rel;
    // The stripping turns ./a/b/ into a/b, which passes. It can also uncover a leading slash: .//a
    // loses its ./ and becomes /a, which the second test refuses.
    if (Status st = RestorePath(p, "", &rel); !st.ok() || p[0] == '/') {
      return Fail(Status::Error(Sprintf("invalid --path %q: a path of the snapshot, relative and "
                                        "without . or .. elements", f.value)));
    }
    out->push_back(rel);
  }
  return Status::OK();
}

FileResult Failed(Status st) { return FileResult{Outcome::kFailed, std::move(st), "", false}; }

// An entry that was there already counts as up to date, even where its metadata had to be set
// again.
FileResult Made(bool made, const std::string& etag = "") {
  return FileResult{made ? Outcome::kSent : Outcome::kUpToDate, Status::OK(), etag, false};
}

EntryKind KindOf(EntryType t) {
  switch (t) {
    case EntryType::kDir: return EntryKind::kDir;
    case EntryType::kSymlink: return EntryKind::kSymlink;
    case EntryType::kFifo: return EntryKind::kFifo;
    default: return EntryKind::kFile;
  }
}

// ---- RestoreSnapshot: the run ----

class SnapshotRestore {
 public:
  // Copies ctx for the fetches, so ctx must be complete, the unseal function included, before this
  // object is made. The plan, ctx and dir are held by reference and must outlive it.
  SnapshotRestore(const Plan& plan, const RestoreContext& ctx, const std::string& dir,
                  const MetaPolicy& policy)
      : plan_(plan), ctx_(ctx), fetch_(ctx), dir_(dir), policy_(policy), decide_(all_, ctx) {
    // The tasks' fetches keep no ETag: a file's is kept once its metadata
    // is set (the stamp it then has), and the cache was asked already.
    fetch_.cache = EtagCache(nullptr);
  }

  // On the dispatching thread, in the snapshot's order: every entry but a
  // file's content and a hard link, made at once; a file up to date (its
  // ETag cached) settled too.
  std::optional<FileResult> Filter(const TreeItem& item) {
    // A result returned here ends the entry on this thread; nullopt hands it to Task. Directories
    // are made here in manifest order, so a chosen parent has been dealt with before its children
    // are dispatched.
    const Planned& p = *plan_.Find(item.rel);
    if (!p.refused.ok()) return Report(item, Failed(p.refused));
    switch (p.kind) {
      case EntryType::kFile:
        if (item.size == 0) return Report(item, Empty(p, item));
        {
          // The restore's own decision (names, sizes, what is there), without
          // hashing: the task hashes a file it cannot tell.
          const RestoreDecision d = decide_.Decide(item, /*may_hash=*/false, /*room=*/false);
          switch (d.action) {
            case RestoreDecision::Action::kRefuse:
            case RestoreDecision::Action::kFail:
              // A file that fails here gets no task, so its links must be told now or they would
              // wait without end.
              if (Settled* s = plan_.SettledOf(p.rel)) s->Set(false);
              return Report(item, Failed(d.why));
            case RestoreDecision::Action::kUpToDate:
              // The cache vouches for the content only. FinishFile still sets the metadata, which
              // may differ from the snapshot's, and settles the file for its links.
              return Report(item, FinishFile(p, item, FileResult{Outcome::kUpToDate, Status::OK(),
                                                                 item.etag, false},
                                             /*cached=*/true));
            default: return std::nullopt;
          }
        }
      // A link may have to wait for its file, which would hold up the dispatching thread, so Task
      // does the waiting.
      case EntryType::kHardlink: return std::nullopt;
      default: return Report(item, MakeOther(p, item));
    }
  }

  // A task: a file's content, or a hard link once its file is there.
  FileResult Task(const TreeItem& item, FileProgress* share) {
    const Planned& p = *plan_.Find(item.rel);
    if (p.kind == EntryType::kHardlink) return Report(item, Link(p, item));
    // The file gets its final permission bits as the restore renames it
    // into place, so most need no chmod afterwards; the setuid and setgid
    // bits come after its owner, and a sparse file stays writable for its
    // holes.
    RestoreContext fetch = fetch_;
    // For example, 04755 masked with 0777 is fetched as 0755. A sparse file of mode 0444 is
    // fetched as 0600, since FinishFile has to open it for writing before it sets 0444.
    fetch.mode = p.content->sparse ? 0600 : (policy_.ModeOf(MetaOf(*p.entry)) & 0777);
    FileResult r = RestoreFile(fetch, item, share);
    // FinishFile settles the file after either good outcome; after any other it is done here, so
    // that a failed fetch also releases the links.
    if (r.outcome == Outcome::kSent || r.outcome == Outcome::kUpToDate) {
      r = FinishFile(p, item, r, /*cached=*/false);
    } else if (Settled* s = plan_.SettledOf(p.rel)) {
      s->Set(false);
    }
    return Report(item, r);
  }

  // After every task: the directories' metadata, deepest first (a
  // directory's time is set after its contents changed it, its mode after
  // its contents were written). Failures are logged and told to `run`.
  int64_t FinishDirs(TreeRun& run) {
    int64_t failed = 0;
    // Backwards through manifest order, a child is finished while its parents still have the modes
    // they were made with. A parent set to 0600 first would shut an ordinary user out of the
    // child. No lock is needed: Filter filled dirs_ on the dispatching thread, and the tasks have
    // ended.
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
      const Planned& p = **it;
      ParentDir parent;
      std::string base;
      // "." is the target itself: its descriptor and no name.
      Status st = p.rel == "." ? Status::OK() : ctx_.target->Parent(p.rel, false, &parent, &base);
      if (st.ok()) {
        st = ApplyMeta(p.rel == "." ? ctx_.target->fd() : parent.fd(), base, Shown(p),
                       EntryKind::kDir, MetaOf(*p.entry), policy_);
      }
      if (st.ok()) continue;
      ++failed;
      LOG_ERRORF("RestoreSnapshot [%s] failed: %s", TermSafe(Shown(p)), TermSafe(st.message()));
      // Filter has already reported this directory as made or up to date, so the failure goes out
      // as a further event.
      FileEvent e;
      e.path = p.rel == "." ? dir_ : dir_ + "/" + p.rel;
      e.outcome = Outcome::kFailed;
      e.error = st.message();
      run.Tell(e);
    }
    return failed;
  }

 private:
  static std::string Shown(const Planned& p) { return p.rel; }

  // Filter and Task return their results through here, so an entry is logged once, when it ends.
  // Up-to-date entries get no line.
  FileResult Report(const TreeItem& item, FileResult r) {
    switch (r.outcome) {
      case Outcome::kSent:
        if (!item.archive.empty()) {
          LOG_INFOF("RestoreSnapshot [%s:%s] to [%s] success", ctx_.vault, item.archive,
                    TermSafe(item.path));
        } else {
          LOG_DEBUGF("RestoreSnapshot: made [%s]", TermSafe(item.path));
        }
        break;
      case Outcome::kFailed:
        LOG_ERRORF("RestoreSnapshot [%s] failed: %s", TermSafe(item.path),
                   TermSafe(r.err.message()));
        break;
      default: break;
    }
    return r;
  }

  Status ParentOf(const Planned& p, bool create, ParentDir* parent, std::string* base) const {
    return ctx_.target->Parent(p.rel, create, parent, base);
  }

  FileResult MakeOther(const Planned& p, const TreeItem&) {
    if (p.rel == ".") {
      dirs_.push_back(&p);
      return Made(false);
    }
    ParentDir parent;
    std::string base;
    if (Status st = ParentOf(p, true, &parent, &base); !st.ok()) return Failed(st);
    bool made = false;
    Status st;
    switch (p.kind) {
      case EntryType::kDir:
        st = MakeDir(parent.fd(), base, p.rel, &made);
        // Noted also when the directory was there before, since its metadata is still to be set.
        // That waits for FinishDirs, because entries made inside would change its time again.
        if (st.ok()) dirs_.push_back(&p);
        return st.ok() ? Made(made) : Failed(st);
      case EntryType::kSymlink: st = MakeSymlink(parent.fd(), base, p.entry->target, p.rel, &made); break;
      case EntryType::kFifo: st = MakeFifo(parent.fd(), base, p.rel, &made); break;
      default: return Failed(Status::Error("not a kind of entry made here"));
    }
    if (st.ok()) st = ApplyMeta(parent.fd(), base, p.rel, KindOf(p.kind), MetaOf(*p.entry), policy_);
    return st.ok() ? Made(made) : Failed(st);
  }

  FileResult Empty(const Planned& p, const TreeItem& item) {
    ParentDir parent;
    std::string base;
    bool made = false;
    // May create the parent, since a chosen file can lie in a directory that was not chosen and so
    // was not made by MakeOther.
    Status st = ParentOf(p, true, &parent, &base);
    if (st.ok()) st = MakeEmptyFile(parent.fd(), base, p.rel, &made);
    if (st.ok()) st = ApplyMeta(parent.fd(), base, p.rel, EntryKind::kFile, MetaOf(*p.entry), policy_);
    if (Settled* s = plan_.SettledOf(p.rel)) s->Set(st.ok());
    (void)item;
    return st.ok() ? Made(made) : Failed(st);
  }

  // A file whose content is in place: its holes, its metadata, and its ETag
  // kept with the stamp it has now (`cached`: the cache vouched for it, and
  // keeps it while nothing changed).
  FileResult FinishFile(const Planned& p, const TreeItem& item, FileResult r, bool cached) {
    ParentDir parent;
    std::string base;
    Status st = ParentOf(p, false, &parent, &base);
    // Only content written in this run needs its zero runs turned into holes; a file that was up
    // to date is left as it is.
    if (st.ok() && r.outcome == Outcome::kSent && p.content->sparse) {
      // O_NOFOLLOW makes the open fail if the name is a symbolic link, and fstat then checks that
      // a regular file was opened before MakeHoles changes it.
      const int fd = openat(parent.fd(), base.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        st = PathError("open", item.path, errno);
      } else {
        struct stat fst;
        if (fstat(fd, &fst) == 0 && S_ISREG(fst.st_mode)) st = MakeHoles(fd, p.rel);
        close(fd);
      }
    }
    struct stat before;
    // Taken after the holes and before the metadata, so that a difference between before and after
    // shows what ApplyMeta changed.
    const bool had = st.ok() && fstatat(parent.fd(), base.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
    if (st.ok()) {
      // When had is false, before was not filled in and must not be read: hence the null pointer
      // here, and had as the first test in the stamp comparison below.
      st = ApplyMeta(parent.fd(), base, p.rel, EntryKind::kFile, MetaOf(*p.entry), policy_,
                     had ? &before : nullptr);
    }
    // What the restore wrote or changed has a new stamp: its ETag is kept
    // with it (a file the cache vouched for and left as it was keeps the
    // entry it has).
    struct stat after;
    // A fetched or hashed file is kept with its new stamp. So is a cached file whose metadata was
    // changed, as its old stamp no longer matches. A cached file with an unchanged stamp skips the
    // write.
    if (st.ok() && !item.etag.empty() &&
        fstatat(parent.fd(), base.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(after.st_mode) && !(had && cached && FileStamp::Of(after) == FileStamp::Of(before))) {
      ctx_.cache.Keep(item.path, FileStamp::Of(after), item.etag);
    }
    // Comes last, so that a link task goes on only when content, metadata and cache entry have
    // been dealt with. Failed metadata counts as a failure for the links too.
    if (Settled* s = plan_.SettledOf(p.rel)) s->Set(st.ok());
    if (!st.ok()) return Failed(st);
    return r;
  }

  // Looks at the file again, so that the stamp is the one it has with the new link. A file without
  // an ETag is passed over.
  void KeepEtag(const ParentDir& parent, const std::string& base, const std::string& path,
                const std::string& etag) const {
    struct stat st;
    if (!etag.empty() && fstatat(parent.fd(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      ctx_.cache.Keep(path, FileStamp::Of(st), etag);
    }
  }

  FileResult Link(const Planned& p, const TreeItem&) {
    // Plan::Make creates a Settled for each link_to, and the file stands before its links in the
    // plan, so it was dispatched earlier. Wait can hold this pool thread until the file has ended.
    Settled* s = plan_.SettledOf(p.link_to);
    if (s == nullptr || !s->Wait()) {
      return Failed(Status::Error("not linked: its first name " + p.link_to + " was not restored"));
    }
    ParentDir from, parent;
    std::string from_base, base;
    // The first name must exist, so nothing is created on its way; the link's own directory may
    // still be missing if it was not chosen.
    Status st = ctx_.target->Parent(p.link_to, false, &from, &from_base);
    if (st.ok()) st = ParentOf(p, true, &parent, &base);
    bool made = false;
    if (st.ok()) st = MakeHardLink(from.fd(), from_base, parent.fd(), base, p.rel, &made);
    if (!st.ok()) return Failed(st);
    // A new link changed the file's change time: its ETag is kept again
    // under both names.
    const Planned* first = plan_.Find(p.link_to);
    if (made && first != nullptr) {
      const std::string& etag = first->content->etag;
      KeepEtag(from, from_base, dir_ + "/" + p.link_to, etag);
      KeepEtag(parent, base, dir_ + "/" + p.rel, etag);
    }
    return Made(made);
  }

  const Plan& plan_;
  const RestoreContext& ctx_;
  RestoreContext fetch_;  // ctx_ without the cache: what RestoreFile is given
  const std::string& dir_;  // the target's absolute path
  const MetaPolicy policy_;
  // Must stay declared before decide_, which is constructed from it.
  const PathFilter all_;  // the plan has filtered already
  RestorePlan decide_;    // dispatching thread only
  std::vector<const Planned*> dirs_;  // dispatching thread only
};

// The dry run: the same plan and the same checks, nothing made or fetched.
Status DryRestoreSnapshot(const Plan& plan, const std::string& dir, const std::string& repo,
                          const RepoKey* key) {
  // Opened without creating anything. If the directory is missing, have_target is false and the
  // entries other than non-empty files count as not there.
  BeneathDir target;
  const bool have_target = BeneathDir::Open(dir, /*create=*/false, &target).ok();
  RestoreContext ctx;
  ctx.target = &target;
  const PathFilter all;  // the plan has filtered already
  RestorePlan decide(all, ctx);
  DryRunList list("download");
  int64_t others = 0;
  PlanSource source(plan, dir, repo, key);
  TreeItem item;
  while (source.Next(&item)) {
    const Planned& p = *plan.Find(item.rel);
    if (!p.refused.ok()) {
      list.Cannot(TermSafe(item.path), p.refused);
      continue;
    }
    if (p.kind == EntryType::kFile && item.size > 0) {
      // The real run's decision, with the hash it would take and the room
      // the file needs.
      const RestoreDecision d = decide.Decide(item, /*may_hash=*/true, /*room=*/true);
      // A missing file is listed as a download, and one that would take the place of something
      // else as a replacement. A file up to date enters no branch and prints nothing.
      if (d.action == RestoreDecision::Action::kRefuse ||
          d.action == RestoreDecision::Action::kFail) {
        list.Cannot(TermSafe(item.path), d.why);
      } else if (d.action == RestoreDecision::Action::kFetch && d.present == Present::kMissing) {
        list.WouldDownload(item.archive, item.path, item.size);
      } else if (d.action == RestoreDecision::Action::kFetch) {
        list.WouldReplace(item.archive, item.path, item.size);
      }
      continue;
    }
    if (p.rel == ".") continue;
    struct stat st;
    bool there = false;
    if (have_target) {
      ParentDir parent;
      std::string base;
      // st is filled only when there becomes true, and the kind tests below read it only then.
      // Links are not followed, so a symbolic link is seen as one.
      there = target.Parent(p.rel, false, &parent, &base).ok() &&
              fstatat(parent.fd(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    const char* what = "file";
    switch (p.kind) {
      case EntryType::kDir: what = "directory"; there = there && S_ISDIR(st.st_mode); break;
      case EntryType::kSymlink: what = "symbolic link"; there = there && S_ISLNK(st.st_mode); break;
      case EntryType::kFifo: what = "FIFO"; there = there && S_ISFIFO(st.st_mode); break;
      case EntryType::kHardlink: {
        what = "hard link";
        ParentDir from;
        std::string from_base;
        struct stat fst;
        // A hard link is in place when both names have the same inode number on the same device;
        // two separate files with equal content do not count.
        there = there && target.Parent(p.link_to, false, &from, &from_base).ok() &&
                fstatat(from.fd(), from_base.c_str(), &fst, AT_SYMLINK_NOFOLLOW) == 0 &&
                fst.st_ino == st.st_ino && fst.st_dev == st.st_dev;
        break;
      }
      // Only empty files come this far, so a regular file with content is not the one wanted.
      case EntryType::kFile: there = there && S_ISREG(st.st_mode) && st.st_size == 0; break;
    }
    if (there) continue;
    ++others;
    if (p.kind == EntryType::kHardlink) {
      // The "would" lines: a failed write is kept by the writer and fails
      // the run at its end.
      (void)FdWriter(1).Write(Sprintf("would link %s to %s\n", TermSafe(item.path),
                                      TermSafe(dir + "/" + p.link_to)));
    } else {
      (void)FdWriter(1).Write(Sprintf("would make %s %s\n", what, TermSafe(item.path)));
    }
  }
  if (others > 0) {
    (void)FdWriter(1).Write(
        Sprintf("would make %d other %s\n", others, others == 1 ? "entry" : "entries"));
  }
  return list.Finish("RestoreSnapshot");
}

std::string SnapshotRestoreSummary(const RunCounts& c, double secs) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f s", secs);
  return Sprintf("summary: %d entries restored, %d up to date, %d failed, %d bytes fetched in ",
                 c.sent, c.up_to_date, c.failed, c.bytes) +
         buf;
}

}  // namespace

// ---- RestoreSnapshot ----

Status restoreSnapshot(Command&, const std::vector<std::string>&, const Config& cfg) {
  const RestoreSnapshotOpts& o = RestoreSnapshotOptions();
  // Checks that need no request come first. An absolute --path has to wait until the manifest is
  // decoded, since it is matched against the source paths in the header.
  if (Status st = CheckRequired(RestoreSnapshotTable(), o); !st.ok()) return Fail(st);
  if (o.snapshot != "latest" && !IsSnapshotId(o.snapshot)) {
    return Fail(Status::Error(Sprintf("invalid --snapshot %q: an id such as "
                                      "2027-01-03T14-32-07Z-3f9a1c2e, or latest", o.snapshot)));
  }
  if (Status st = CheckRepoName(o.repo); !st.ok()) return Fail(st);
  if (Status st = RefuseJsonDryRun(o.json, o.dryrun); !st.ok()) return st;
  PathFilter filter;
  if (Status st = MakePathFilter(o.filters, &filter); !st.ok()) return st;
  const int json_fd = o.json ? TakeStdoutForJson() : -1;
  const std::string dir = AbsPath(o.dir);

  // The password is checked before the snapshot is read or anything made.
  RepoCrypt crypt;
  if (Status st = OpenRepoCrypt(cfg, o.vault, o.repo, o.password_file, false, &crypt); !st.ok()) {
    return Fail(Status::Error("RestoreSnapshot: " + st.message()));
  }
  // Null for a plain repository. crypt owns the key, so it must live as long as the source and the
  // unseal function that hold this pointer.
  const RepoKey* key = crypt.key.get();
  std::string id;
  SnapshotHeader header;
  std::vector<SnapshotEntry> entries;
  if (Status st = LoadSnapshot(cfg, "RestoreSnapshot", o.vault, o.repo, o.snapshot, &id, &header,
                               &entries, key);
      !st.ok()) {
    return st;
  }
  std::vector<std::string> paths;
  if (Status st = CleanPaths(o.paths, header.paths, &paths); !st.ok()) return st;
  Plan plan;
  if (Status st = plan.Make(entries, paths, filter, dir); !st.ok()) return Fail(st);
  LOG_INFOF("RestoreSnapshot: snapshot %s of %s (%s), %d of its %d entries", id, header.host,
            header.time, plan.items().size(), entries.size());
  if (!header.complete) {
    LOG_WARNF("RestoreSnapshot: snapshot %s is incomplete: %d entries could not be read when it "
              "was made",
              id, header.unreadable);
  }
  // Leaves before the target directory is created and before the lock is taken.
  if (o.dryrun) return DryRestoreSnapshot(plan, dir, o.repo, key);

  BeneathDir target;
  if (Status st = BeneathDir::Open(dir, /*create=*/true, &target); !st.ok()) {
    return Fail(Status::Error("RestoreSnapshot: " + st.message()));
  }
  // The lock and the store of a restore into this directory: a snapshot's
  // restore and MDownloadArchive --dir exclude each other there, and share
  // the ETag cache of what they wrote.
  const lockParam lp{"", "restore:" + dir, "", "", ""};
  // The string "restore:" + dir with an empty part must stay equal to what RestoreLock in
  // restore.cc builds for a run without shard or list; otherwise the two commands would no longer
  // exclude each other.
  LockedRun<MDownloadRecordMgr> held(lp, RestoreLevelDbDir(lp));
  if (Status st = held.Open("another process is restoring into this dir, we have to exit");
      !st.ok()) {
    return st;
  }
  RestoreContext ctx;
  ctx.services.Cfg = &cfg;
  ctx.services.Live = &held.live();
  ctx.services.Pool = &held.pool();
  ctx.vault = o.vault;
  ctx.target = &target;
  ctx.store = &held.store();
  ctx.cache = EtagCache(&held.store().store());
  // A file is written 0600 and gets its snapshot's mode once it is in place.
  ctx.mode = 0600;
  if (key != nullptr) {
    // Turns the fetched archive into the plain file on the same descriptor, given the plain size
    // and ETag it should have. It stays unset for a plain repository.
    ctx.unseal = [key](int fd, const TreeItem& item, std::string* etag) {
      return UnsealInPlace(*key, item.archive, fd, item.ArchiveSize(), item.size, item.etag, etag);
    };
  }

  OwnerMap owners;
  SnapshotRestore restore(plan, ctx, dir, MetaPolicy::ForThisProcess(&owners));
  TreeRun run(TreeRun::Of(cfg, o.json, &held.pool()));
  JsonTransferLines json(json_fd);
  if (o.json) run.AddSink(&json);
  PlanSource source(plan, dir, o.repo, key);
  run.Dispatch(
      source, [&](TreeItem& item) { return restore.Filter(item); },
      [&](const TreeItem& item, FileProgress* share) { return restore.Task(item, share); });
  // FinishDirs must follow Wait, because a task still writing below a directory would change the
  // time just set. Close comes after both, so that the directories' failures enter the result.
  run.Wait();
  const int64_t dirs_failed = restore.FinishDirs(run);
  return run.Close(
      [&](const RunCounts& c) {
        if (o.json) (void)json.Summary();
        // A directory that failed in FinishDirs was counted before as made or up to date, so it
        // adds to the failures but not to the total.
        const int64_t failed = c.failed + dirs_failed;
        if (failed == 0) return Status::OK();
        return Fail(Status::Error(Sprintf("RestoreSnapshot: %d of %d entries failed", failed,
                                          c.sent + c.up_to_date + c.failed)));
      },
      SnapshotRestoreSummary);
}

// ---- CheckBackup ----

Status ParseSubset(const std::string& text, int64_t* k, int64_t* n) {
  // "1/12" gives k 1 and n 12. "0/12", "13/12", "1/" and "1/2/3" are refused, the last because its
  // second part still holds a slash. On an error *k and *n may already have been written.
  const size_t slash = text.find('/');
  auto number = [](const std::string& s, int64_t* v) {
    // At most 9 digits, so the largest value is 999999999 and the conversion cannot overflow.
    if (s.empty() || s.size() > 9) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    *v = std::stoll(s);
    return true;
  };
  if (slash == std::string::npos || !number(text.substr(0, slash), k) ||
      !number(text.substr(slash + 1), n) || *n < 1 || *k < 1 || *k > *n) {
    return Status::Error(
        Sprintf("invalid --read-data-subset %q: K/N with 1 <= K <= N, e.g. 1/12", text));
  }
  return Status::OK();
}

// Gives a slice from 0 to n - 1; n must be at least 1, as ParseSubset ensures. It depends on the
// ETag and n alone, so an archive keeps its slice from run to run, and K from 1 to N covers each
// ETag once. If the digest's first 8 bytes made 25 and n were 12, the slice would be 25 % 12 = 1,
// read by K = 2.
int64_t SliceOf(const std::string& etag, int64_t n) {
  const Sha1Sum d = Sha1Of(etag);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
  return static_cast<int64_t>(v % static_cast<uint64_t>(n));
}

namespace {

// What CheckBackup found wrong, one line each (and one JSON object).
class DamageReport {
 public:
  // Without --json the writer still gets a descriptor, but on_ keeps Add and Summary from writing
  // to it.
  explicit DamageReport(int json_fd) : json_(json_fd >= 0 ? json_fd : 1), on_(json_fd >= 0) {}
  void Add(const std::string& snapshot, const std::string& path, const std::string& archive,
           const std::string& problem) {
    ++count_;
    // An empty path means that the damage concerns the snapshot's manifest and not one of its
    // entries.
    if (path.empty()) {
      LOG_ERRORF("CheckBackup: snapshot %s: %s", snapshot, TermSafe(problem));
    } else {
      LOG_ERRORF("CheckBackup: snapshot %s: %s: %s", snapshot, TermSafe(path), TermSafe(problem));
    }
    if (!on_) return;
    nlohmann::ordered_json j;
    j["snapshot"] = snapshot;
    // JSON text has to be UTF-8 and a file name can hold other bytes, so such a name is written in
    // its TermSafe form.
    j["path"] = ValidUtf8(path) ? path : TermSafe(path);
    j["archive"] = archive;
    j["problem"] = problem;
    (void)json_.Write(j);
  }
  int64_t count() const { return count_; }
  void Summary(const nlohmann::ordered_json& j) {
    if (on_) (void)json_.Write(j);
  }

 private:
  JsonLines json_;
  const bool on_;
  int64_t count_ = 0;
};

// A data archive to read: the content ETag it stores, its name, its listed
// size and the ETag what arrives must have (the name for a plain
// repository, the sealed archive's for an encrypted one).
struct ToRead {
  std::string etag;
  std::string archive;
  int64_t size = 0;
  std::string want;
};

// Reads each of `etags` on `threads` threads: the contents whose archive
// does not hold what it should, with the reason.
std::map<std::string, std::string> ReadData(const Config& cfg, const std::string& vault,
                                            const std::vector<ToRead>& etags,
                                            int64_t threads, int64_t* bytes_read) {
  std::mutex mu;
  std::map<std::string, std::string> bad;
  std::atomic<size_t> next{0};
  std::atomic<int64_t> bytes{0};
  auto work = [&] {
    // Each thread takes the next free index until none is left, so an archive is read by one
    // thread and a slow one does not hold up the others.
    for (size_t i = next++; i < etags.size(); i = next++) {
      const std::string& etag = etags[i].etag;
      const std::string& archive = etags[i].archive;
      std::string got;
      Status st = ReadArchiveEtag(cfg, vault, archive, etags[i].size, &got);
      if (st.ok()) bytes += etags[i].size;
      std::string why;
      if (!st.ok()) {
        why = "reading the data archive failed: " + st.message();
      } else if (got != etags[i].want) {
        why = Sprintf("the data archive %s holds other content (ETag %s)", archive, got);
      }
      if (why.empty()) continue;
      std::lock_guard<std::mutex> l(mu);
      // Keyed by the content's ETag, not the archive's, because checkBackup looks up manifest
      // entries by that one. The map is shared by the threads, hence the lock.
      bad.emplace(etag, why);
    }
  };
  std::vector<std::thread> pool;
  const int64_t n = std::clamp<int64_t>(threads, 1, 16);
  // The calling thread works too, so one thread fewer is started, and no more than there are
  // archives: with threads 4 and 2 archives, one is started and two work.
  for (int64_t i = 1; i < n && static_cast<size_t>(i) < etags.size(); ++i) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  *bytes_read = bytes.load();
  return bad;
}

}  // namespace

Status checkBackup(Command&, const std::vector<std::string>&, const Config& cfg) {
  const CheckBackupOpts& o = CheckBackupOptions();
  if (Status st = CheckRequired(CheckBackupTable(), o); !st.ok()) return Fail(st);
  if (Status st = CheckRepoName(o.repo); !st.ok()) return Fail(st);
  // slices stays 0 without a subset. The selection below takes 0 as no slicing, so --read-data
  // reads every archive in named.
  int64_t slice_k = 0, slices = 0;
  if (!o.subset.empty()) {
    if (o.read_data) {
      return Fail(Status::Error("--read-data and --read-data-subset cannot be used together"));
    }
    if (Status st = ParseSubset(o.subset, &slice_k, &slices); !st.ok()) return Fail(st);
  }
  const bool read = o.read_data || slices > 0;
  const int json_fd = o.json ? TakeStdoutForJson() : -1;
  RepoCrypt crypt;
  if (Status st = OpenRepoCrypt(cfg, o.vault, o.repo, o.password_file, false, &crypt); !st.ok()) {
    return Fail(Status::Error("CheckBackup: " + st.message()));
  }
  const RepoKey* key = crypt.key.get();

  // Both listings are loaded once; the first pass looks the files up in data and makes no request
  // for each data archive.
  VaultListing snaps, data;
  if (Status st = VaultListing::Load(cfg, o.vault, RepoSnapshotPrefix(o.repo), &snaps); !st.ok()) {
    return Fail(Status::Error(Sprintf("CheckBackup: listing the snapshots of %s in vault %s: %s",
                                      o.repo, o.vault, st.message())));
  }
  if (Status st = VaultListing::Load(cfg, o.vault, RepoDataPrefix(o.repo), &data); !st.ok()) {
    return Fail(Status::Error(Sprintf("CheckBackup: listing the data of %s in vault %s: %s",
                                      o.repo, o.vault, st.message())));
  }
  const std::vector<std::string> ids = SnapshotIdsOf(snaps, o.repo);
  DamageReport damage(json_fd);

  // Every snapshot's files against the listing; the data archives named,
  // with their sizes, for the reading.
  std::map<std::string, ToRead> named;
  std::vector<std::string> readable;  // snapshots whose manifest decoded
  uint64_t files = 0;
  for (const std::string& id : ids) {
    std::string text;
    Status st = LoadManifest(cfg, o.vault, o.repo, id, snaps.Find(SnapshotArchiveName(o.repo, id)),
                             &text, key);
    if (st.ok()) st = ManifestOfStored(key, SnapshotArchiveName(o.repo, id), &text);
    SnapshotHeader header;
    if (st.ok()) {
      st = DecodeManifest(text, &header, [&](SnapshotEntry&& e) {
        if (e.type != EntryType::kFile || e.etag.empty()) return Status::OK();
        ++files;
        const std::string archive = RepoDataName(key, o.repo, e.etag);
        const ListedArchive* a = data.Find(archive);
        // A sealed archive's Hash is the one the manifest recorded.
        const std::string& want = key != nullptr ? e.stored_etag : e.etag;
        // The listing shows what was uploaded, so in an encrypted repository the plain size is
        // turned into the sealed one before the comparison.
        const int64_t size = key != nullptr ? SealedSize(static_cast<int64_t>(e.size))
                                            : static_cast<int64_t>(e.size);
        if (a == nullptr) {
          damage.Add(id, e.path, archive, "its data archive " + archive + " is missing");
        } else if (a->hash != want) {
          damage.Add(id, e.path, archive,
                     key != nullptr
                         ? Sprintf("its data archive %s is listed with Hash %s, not the %s the "
                                   "snapshot recorded",
                                   archive, a->hash, want)
                         : Sprintf("its data archive %s is listed with Hash %s, not its name",
                                   archive, a->hash));
        } else if (a->size != size) {
          damage.Add(id, e.path, archive,
                     Sprintf("its data archive %s has %d bytes, the snapshot says %d", archive,
                             a->size, size));
        } else {
          // Only archives that passed the listing checks go on to the reading. emplace keeps one
          // entry per ETag, so content shared by many files is read once.
          named.emplace(e.etag, ToRead{e.etag, archive, a->size, want});
        }
        return Status::OK();
      });
    }
    // Entries decoded before the failure have been checked already. The manifest counts as one
    // damage of its own, and the snapshot stays out of readable.
    if (!st.ok()) {
      damage.Add(id, "", SnapshotArchiveName(o.repo, id), "its manifest: " + st.message());
      continue;
    }
    readable.push_back(id);
  }

  int64_t read_count = 0, bytes_read = 0;
  if (read) {
    std::vector<ToRead> to_read;
    for (const auto& [etag, r] : named) {
      // K counts from 1 and SliceOf from 0, hence the subtraction: 3/12 reads slice 2.
      if (slices == 0 || SliceOf(etag, slices) == slice_k - 1) to_read.push_back(r);
    }
    read_count = static_cast<int64_t>(to_read.size());
    const std::map<std::string, std::string> bad =
        ReadData(cfg, o.vault, to_read, cfg.Threads, &bytes_read);
    // Each snapshot and path that names damaged content, from the
    // manifests now cached.
    for (const std::string& id : bad.empty() ? std::vector<std::string>{} : readable) {
      std::string text;
      SnapshotHeader header;
      if (!ReadCachedManifest(o.vault, o.repo, id, &text).ok() ||
          !ManifestOfStored(key, SnapshotArchiveName(o.repo, id), &text).ok()) {
        continue;
      }
      (void)DecodeManifest(text, &header, [&](SnapshotEntry&& e) {
        if (e.type != EntryType::kFile) return Status::OK();
        // Content shared by several paths or snapshots gives one damage for each of them, so the
        // final count can exceed the number of bad archives.
        if (auto b = bad.find(e.etag); b != bad.end()) {
          damage.Add(id, e.path, RepoDataName(key, o.repo, e.etag), b->second);
        }
        return Status::OK();
      });
    }
  }

  std::string line = Sprintf("CheckBackup: %d snapshots, %d files, %d data archives named", ids.size(),
                             files, named.size());
  if (read) line += Sprintf(", %d read (%d bytes)", read_count, bytes_read);
  nlohmann::ordered_json j;
  // Marks the closing object, since the damage objects have no such key. It is written whether or
  // not damage was found.
  j["summary"] = true;
  j["snapshots"] = ids.size();
  j["files"] = files;
  j["archives"] = named.size();
  j["read"] = read_count;
  j["bytes_read"] = bytes_read;
  j["damaged"] = damage.count();
  damage.Summary(j);
  if (damage.count() == 0) {
    LogResult(cfg, logext::Caller::Here(), line + ": no damage found");
    return Status::OK();
  }
  return Fail(Status::Error(Sprintf("%s: %d damaged", line, damage.count())));
}

}  // namespace ostrel
