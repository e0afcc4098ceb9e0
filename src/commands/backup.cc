/*
 * Saves snapshots of local directories in a vault repository, lists them, and forgets those that
 * no retention rule keeps. A backup walks the trees on one thread and passes each content the
 * repository lacks through a channel to the uploads; the manifest goes up once every content is
 * stored, so a listed snapshot has its data. Forgetting works in the opposite order: manifests are
 * deleted first, and then the data that the manifests still listed leave unnamed. Listing and
 * forgetting both read manifests through LoadSnapshots, which also keeps the local cache in step
 * with the repository. Throughout, a null RepoKey pointer stands for an unencrypted repository.
 */
#include "commands/backup.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "backup/held_lock.h"
#include "backup/manifest.h"
#include "backup/repo_io.h"
#include "backup/retention.h"
#include "backup/snapshot_walk.h"
#include "base/channel.h"
#include "base/goformat.h"
#include "base/scope_guard.h"
#include "base/json_lines.h"
#include "base/term_text.h"
#include "base/user_names.h"
#include "base/writer.h"
#include "backup/encrypted_repo.h"
#include "backup/encrypted_upload.h"
#include "backup/keys.h"
#include "cli/option_table.h"
#include "commands/commands.h"
#include "commands/dir_options.h"
#include "commands/json_output.h"
#include "commands/locked_run.h"
#include "local/etag.h"
#include "local/ratelimit.h"
#include "local/run_record.h"
#include "local/status_line.h"
#include "local/walk.h"
#include "log/logext.h"
#include "state/appdir.h"
#include "state/mput_record_mgr.h"
#include "transfer/mput.h"
#include "transfer/stored_hash.h"
#include "tree/dry_run.h"
#include "tree/etag_cache.h"
#include "tree/tree_run.h"
#include "tree/vault_listing.h"

namespace ostrel {

// ---- Command records and their options ----

namespace {

// Holds Backup's own options; the path filters live in FilterTable<BackupOpts>, and the
// constructor and CmdBackup each add that second table. The table is allocated on first use and
// not deleted, so references to it stay valid whatever the order in which statics are built and
// destroyed.
const OptionTable<BackupOpts>& BackupTable() {
  static const OptionTable<BackupOpts>& t = *new OptionTable<BackupOpts>{
      {"vault", &BackupOpts::vault, "", "the vault name"},
      {"dir", &BackupOpts::dirs, "a local dir to back up (repeatable)"},
      {"repo", &BackupOpts::repo, kDefaultRepo, "the repository name in the vault"},
      {"tag", &BackupOpts::tags, "a tag of the snapshot (repeatable)"},
      {"followsym", &BackupOpts::followsym, false, "follow symlink, default false"},
      {"dryrun", &BackupOpts::dryrun, false, "list the contents that would be sent, send nothing"},
      {"json", &BackupOpts::json, false, "one JSON object per content sent and a closing summary"},
      {"nobar", &BackupOpts::nobar, false, "not show the status line"},
      {"time", &BackupOpts::time, "", "the snapshot's time (RFC 3339) instead of now"},
      {"encrypt", &BackupOpts::encrypt, false, "make the repository an encrypted one"},
      {"password-file", &BackupOpts::password_file, "", "the file holding the repository's password"},
  };
  return t;
}

const OptionTable<SnapshotListOpts>& SnapshotListTable() {
  static const OptionTable<SnapshotListOpts>& t = *new OptionTable<SnapshotListOpts>{
      {"vault", &SnapshotListOpts::vault, "", "the vault name"},
      {"repo", &SnapshotListOpts::repo, kDefaultRepo, "the repository name in the vault"},
      {"json", &SnapshotListOpts::json, false, "one JSON object per snapshot"},
      {"password-file", &SnapshotListOpts::password_file, "",
       "the file holding the repository's password"},
  };
  return t;
}

// A count of 0 is the default and leaves its rule off, so an explicit "--keep-last 0" cannot be
// told from an absent one. MakePolicy runs the range checks written here before it copies the
// counts.
const OptionTable<ForgetOpts>& ForgetTable() {
  static const OptionTable<ForgetOpts>& t = *new OptionTable<ForgetOpts>{
      {"vault", &ForgetOpts::vault, "", "the vault name"},
      {"repo", &ForgetOpts::repo, kDefaultRepo, "the repository name in the vault"},
      {"keep-last", &ForgetOpts::keep_last, 0, "keep the N newest snapshots",
       {0, INT64_MAX, "--keep-last must not be negative"}},
      {"keep-hourly", &ForgetOpts::keep_hourly, 0, "keep the newest snapshot of each of N hours",
       {0, INT64_MAX, "--keep-hourly must not be negative"}},
      {"keep-daily", &ForgetOpts::keep_daily, 0, "keep the newest snapshot of each of N days",
       {0, INT64_MAX, "--keep-daily must not be negative"}},
      {"keep-weekly", &ForgetOpts::keep_weekly, 0, "keep the newest snapshot of each of N weeks",
       {0, INT64_MAX, "--keep-weekly must not be negative"}},
      {"keep-monthly", &ForgetOpts::keep_monthly, 0,
       "keep the newest snapshot of each of N months",
       {0, INT64_MAX, "--keep-monthly must not be negative"}},
      {"keep-yearly", &ForgetOpts::keep_yearly, 0, "keep the newest snapshot of each of N years",
       {0, INT64_MAX, "--keep-yearly must not be negative"}},
      {"keep-within", &ForgetOpts::keep_within, "",
       "keep every snapshot within this span of the newest (30d, 1y6m)"},
      {"host", &ForgetOpts::host, "", "only the snapshots of this host"},
      {"prune", &ForgetOpts::prune, false, "delete the data no remaining snapshot names"},
      {"dryrun", &ForgetOpts::dryrun, false, "list what would be forgotten and pruned"},
      {"json", &ForgetOpts::json, false, "one JSON object per snapshot and per data archive"},
      {"password-file", &ForgetOpts::password_file, "", "the file holding the repository's password"},
  };
  return t;
}

// CmdBackup appends the filter help and the encryption help to this text, so options of those two
// groups are described there and not here. The exit statuses at the end describe what runBackup
// does and must change with it: 3 is set through cmd.ExitCode while the run still returns OK.
const char* const kBackupLong =
    "\nBackup save a snapshot of local dirs in the vault: every file, dir, symlink, hard link and "
    "fifo with its mode, owner and times, in a manifest, over file contents stored once each\n\n"
    "The --vault option specify the vault name\n\n"
    "The --dir option specify a local dir; give it again for more dirs, each then named in the "
    "snapshot by its base name\n\n"
    "The options listed below are optional\n\n"
    "    --repo          the repository name in the vault, default backup\n"
    "    --tag           a tag of the snapshot, may be given many times\n"
    "    --followsym     follow symlink, default false\n"
    "    --dryrun        list the contents that would be sent, send nothing\n"
    "    --json          one JSON object per content sent and a closing summary (JSON Lines)\n"
    "    --nobar         not show the status line\n"
    "    --time          record this RFC 3339 time as the snapshot's time instead of now\n    \n"
    "The repository holds NAME/data/<ETag> (one archive per distinct content), "
    "NAME/snapshots/<id> (one manifest per snapshot, written last) and NAME/locks/. A file "
    "unchanged since the last run is not read again, and only the contents the repository lacks "
    "are sent. Exit status: 0 the snapshot is complete, 3 it was written without the entries "
    "that could not be read, 1 no snapshot was written\n    ";

const char* const kSnapshotListLong =
    "\nGetSnapshotList list the snapshots of a repository: id, time, host, files, bytes, tags "
    "and paths\n\n"
    "The --vault option specify the vault name\n\n"
    "The options listed below are optional\n\n"
    "    --repo          the repository name in the vault, default backup\n"
    "    --json          one JSON object per snapshot (JSON Lines)\n    \n"
    "The manifests are read from the local cache; one not cached yet is downloaded once and "
    "cached\n    ";

const char* const kForgetLong =
    "\nForgetSnapshot forget the snapshots no retention rule keeps\n\n"
    "The --vault option specify the vault name\n\n"
    "At least one --keep option must be given; a snapshot kept by any rule is kept. The rules "
    "apply to each group of snapshots of one host and one set of dirs, newest first, in UTC\n\n"
    "    --keep-last     keep the N newest snapshots\n"
    "    --keep-hourly   keep the newest snapshot of each of the last N hours that have one\n"
    "    --keep-daily    keep the newest snapshot of each of the last N days that have one\n"
    "    --keep-weekly   keep the newest snapshot of each of the last N weeks that have one\n"
    "    --keep-monthly  keep the newest snapshot of each of the last N months that have one\n"
    "    --keep-yearly   keep the newest snapshot of each of the last N years that have one\n"
    "    --keep-within   keep every snapshot within this span of the newest: 12h, 30d, 2w, 6m, "
    "1y6m\n\n"
    "The options listed below are optional\n\n"
    "    --repo          the repository name in the vault, default backup\n"
    "    --host          only the snapshots of this host\n"
    "    --prune         delete the data archives no remaining snapshot names\n"
    "    --dryrun        list what would be forgotten and pruned, delete nothing\n"
    "    --json          one JSON object per snapshot and per data archive (JSON Lines)\n    ";

const char* const kBackupEncryptHelp =
    "\n    --encrypt        make the repository an encrypted one (its first key is made with the "
    "password); a repository with a key in NAME/keys/ is encrypted in any case\n"
    "    --password-file  the file holding the password of an encrypted repository (only its "
    "owner may read it); else the file OSTREL_PASSWORD_FILE names, else it is asked on the "
    "terminal\n    ";

const char* const kPasswordHelp =
    "\n    --password-file  the file holding the password of an encrypted repository (only its "
    "owner may read it); else the file OSTREL_PASSWORD_FILE names, else it is asked on the "
    "terminal\n    ";

}  // namespace

// Both tables must be applied here, and both registered in CmdBackup. A table left out here would
// leave its fields without their declared defaults, and one left out there would leave its options
// unknown to the parser.
BackupOpts::BackupOpts() {
  SetDefaults(BackupTable(), *this);
  SetDefaults(FilterTable<BackupOpts>(), *this);
}
BackupOpts& BackupOptions() { return CommandOptions<BackupOpts>(); }
SnapshotListOpts::SnapshotListOpts() { SetDefaults(SnapshotListTable(), *this); }
SnapshotListOpts& SnapshotListOptions() { return CommandOptions<SnapshotListOpts>(); }
ForgetOpts::ForgetOpts() { SetDefaults(ForgetTable(), *this); }
ForgetOpts& ForgetOptions() { return CommandOptions<ForgetOpts>(); }

// Takes the callback form of MakeCommand because two tables write into the one BackupOpts; the
// other two commands have a single table each and pass it directly.
Command& CmdBackup() {
  static Command& c = MakeCommand(
      runBackup,
      {"Backup [--vault vaultname] [--dir localdir ...] [options]",
       "save a snapshot of local dirs with their metadata",
       std::string(kBackupLong) + kDirFilterHelp + kBackupEncryptHelp},
      [](FlagSet& flags) {
        RegisterOptions(BackupTable(), BackupOptions(), flags);
        RegisterOptions(FilterTable<BackupOpts>(), BackupOptions(), flags);
      });
  return c;
}

Command& CmdGetSnapshotList() {
  static Command& c = MakeCommand(
      runGetSnapshotList,
      {"GetSnapshotList [--vault vaultname] [options]",
       "list the snapshots of a repository",
       std::string(kSnapshotListLong) + kPasswordHelp},
      SnapshotListTable(), SnapshotListOptions());
  return c;
}

Command& CmdForgetSnapshot() {
  static Command& c = MakeCommand(
      runForgetSnapshot,
      {"ForgetSnapshot [--vault vaultname] [--keep-... N] [options]",
       "forget the snapshots no retention rule keeps",
       std::string(kForgetLong) + kPasswordHelp},
      ForgetTable(), ForgetOptions());
  return c;
}

// ---- Run operations ----

namespace {

// Reads the wall clock, since the result is recorded as a calendar time. The seconds are widened
// to 64 bits before the multiplication: 1700000000 s becomes 1700000000000000000 ns, which still
// fits an int64_t.
int64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Rounds towards minus infinity, where plain division rounds towards zero; this matters for times
// before 1970. For example -1 ns gives 0 - 1 = -1, -1500000000 ns gives -1 - 1 = -2, and exactly
// -2000000000 ns stays -2.
int64_t FloorSeconds(int64_t ns) { return ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0); }

// Joins with a bare comma and escapes nothing, so the text is for display and cannot be split back
// reliably: a path may hold a comma itself. It is used for tags as well as paths, and callers pass
// the result through TermSafe before printing.
std::string PathsText(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) {
    if (!out.empty()) out += ",";
    out += p;
  }
  return out;
}

// The contents a backup sends, one item each as the walk finds them, handed
// to the tree run.
class ChanSource : public ItemSource {
 public:
  // The channel is borrowed and must outlive the source; runBackup declares it well before both
  // the walker thread and the source.
  explicit ChanSource(Chan<TreeItem>* items) : items_(items) {}
  bool Next(TreeItem* item) override {
    // An empty result means that the channel is closed and drained, which ends the run's supply of
    // items. The walker thread therefore has to close the channel on success and on failure alike.
    std::optional<TreeItem> next = items_->Recv();
    if (!next) return false;
    *item = std::move(*next);
    return true;
  }
  // Entries the walk could not read do not pass through the channel. They are counted in
  // SnapshotWalkCounts and reach the JSON summary and the manifest header from there.
  int64_t Failures() const override { return 0; }

 private:
  Chan<TreeItem>* items_;
};

// The repository's checks of the options every snapshot command shares.
Status CheckRepoOptions(const std::string& vault, const std::string& repo) {
  if (vault.empty()) return Status::Error("must specify vault");
  return CheckRepoName(repo);
}

// Logs the error and hands it back, so a failure can be logged and returned in one expression. A
// status from a function that already uses Fail, such as LoadSnapshots or MakeBackupPlan, is
// returned as it is, or it would be logged twice.
Status Fail(Status st) {
  LOG_ERROR(st.message());
  return st;
}

// A manifest's text, from the local cache when the cached copy is the one
// listed, else downloaded (and then cached). `downloaded` counts downloads.
Status LoadManifestText(const Config& cfg, const std::string& vault, const std::string& repo,
                        const ArchiveInfo& listed, const std::string& id, std::string* text,
                        int64_t* downloaded, const RepoKey* key) {
  // The cache holds the archive's content as stored (sealed when the
  // repository is encrypted).
  if (ReadCachedManifest(vault, repo, id, text).ok()) {
    // Hashes the cached bytes as stored, before any decryption, because the listed Hash is that of
    // the stored archive. A mismatch falls through to the download below; an empty listed Hash
    // leaves nothing to compare, and the cached copy is then used.
    EtagHasher h;
    h.Update(*text);
    if (listed.Hash.empty() || h.Finish() == listed.Hash) {
      return ManifestOfStored(key, listed.ArchiveName, text);
    }
  }
  // The limit is 4 GiB, 4294967296 bytes. The operand is an int64_t because shifting a 32-bit 4
  // left by 30 would overflow.
  constexpr int64_t kMaxManifest = int64_t{4} << 30;
  if (Status st = FetchRepoArchive(cfg, vault, listed.ArchiveName, listed.Hash, kMaxManifest, text);
      !st.ok()) {
    return st;
  }
  ++*downloaded;
  // ManifestOfStored works on *text in place, so the sealed form is copied beforehand: that is the
  // form the cache must hold for the hash comparison above to match next time. An unencrypted
  // manifest needs no copy and saves the memory.
  const std::string stored = key != nullptr ? *text : std::string();
  if (Status st = ManifestOfStored(key, listed.ArchiveName, text); !st.ok()) return st;
  // Decodes the whole manifest, dropping the entries, so that a damaged one is refused before it
  // can enter the cache. The cached path above does not repeat this work.
  SnapshotHeader h;
  if (Status st = DecodeManifest(*text, &h, [](SnapshotEntry&&) { return Status::OK(); });
      !st.ok()) {
    return Status::Error("manifest " + listed.ArchiveName + ": " + st.message());
  }
  // The id inside the manifest must match the one in its archive name. Otherwise a manifest stored
  // under another snapshot's name would be listed, and possibly forgotten, as the wrong snapshot.
  if (h.id != id) {
    return Status::Error("manifest " + listed.ArchiveName + " names itself " + h.id);
  }
  // A cache that cannot be written costs another download next time, so it is a warning here. In
  // runBackup the same kind of failure ends the run, because the upload reads the cached file.
  if (Status st = WriteCachedManifest(vault, repo, id, key != nullptr ? stored : *text); !st.ok()) {
    LOG_WARNF("cannot cache the manifest %s: %s", id, st.message());
  }
  return Status::OK();
}

// One listed manifest and the outcome of reading it. The header may be used when `loaded` is true;
// otherwise `error` says why not. `text` is filled only for a loaded snapshot whose caller asked
// LoadSnapshots to keep it, as pruning does, since a manifest can be large.
struct ListedSnapshot {
  std::string id;
  ArchiveInfo listed;
  SnapshotHeader header;
  std::string text;  // the whole manifest
  bool loaded = false;
  Status error;
};

// Every snapshot listed under NAME/snapshots/, its manifest loaded (a
// failure kept in `error`, logged). Cached manifests of snapshots the
// listing no longer has are removed.
Status LoadSnapshots(const Config& cfg, const std::string& vault, const std::string& repo,
                     bool keep_text, std::vector<ListedSnapshot>* out, int64_t* downloaded,
                     const RepoKey* key) {
  // A failed listing returns before *out is cleared and before the cache is cleaned. An incomplete
  // listing must not reach the cleanup, which would take every snapshot missing from it for a
  // deleted one.
  std::vector<ArchiveInfo> listed;
  if (Status st = ListRepoArchives(cfg, vault, RepoSnapshotPrefix(repo), &listed); !st.ok()) {
    return Fail(Status::Error("cannot list the snapshots of " + repo + ": " + st.message()));
  }
  out->clear();
  std::set<std::string> ids;
  for (ArchiveInfo& a : listed) {
    const std::string id = a.ArchiveName.substr(RepoSnapshotPrefix(repo).size());
    if (!IsSnapshotId(id)) {
      LOG_WARNF("%s is not a snapshot manifest's name; skipped", TermSafe(a.ArchiveName));
      continue;
    }
    // The id is recorded before the manifest is loaded, so a snapshot that is listed but cannot be
    // read keeps its cached copy in the cleanup below.
    ids.insert(id);
    ListedSnapshot s;
    s.id = id;
    s.listed = std::move(a);
    std::string text;
    s.error = LoadManifestText(cfg, vault, repo, s.listed, id, &text, downloaded, key);
    if (s.error.ok()) {
      // The header is the manifest's first line. Without a newline, find gives npos and substr
      // takes the whole text, leaving DecodeHeader to judge it.
      const size_t nl = text.find('\n');
      s.error = DecodeHeader(std::string_view(text).substr(0, nl), &s.header);
    }
    if (s.error.ok()) {
      s.loaded = true;
      if (keep_text) s.text = std::move(text);
    } else {
      LOG_ERRORF("snapshot %s: %s", id, s.error.message());
    }
    out->push_back(std::move(s));
  }
  // By time (ids of one second sort by their random part), then id.
  std::sort(out->begin(), out->end(), [](const ListedSnapshot& a, const ListedSnapshot& b) {
    if (a.loaded && b.loaded && a.header.time_ns != b.header.time_ns) {
      return a.header.time_ns < b.header.time_ns;
    }
    return a.id < b.id;
  });
  // The cache keeps only what the repository holds.
  const std::string dir = SnapshotCacheDir(vault, repo);
  // A directory that cannot be opened, for instance because nothing was cached yet, simply means
  // there is nothing to clean.
  if (DIR* d = ::opendir(dir.c_str())) {
    // The names are gathered first and removed after closedir, because POSIX leaves open what
    // readdir returns for entries that change during the scan. Files whose names are not snapshot
    // ids are left alone.
    std::vector<std::string> stale;
    while (struct dirent* de = ::readdir(d)) {
      const std::string n = de->d_name;
      if (IsSnapshotId(n) && ids.count(n) == 0) stale.push_back(n);
    }
    ::closedir(d);
    for (const std::string& n : stale) (void)RemoveCachedManifest(vault, repo, n);
  }
  return Status::OK();
}

// ---- Backup ----

struct BackupPlan {
  std::vector<std::string> roots;
  std::vector<std::string> tags;
  int64_t time_ns = 0;
  std::string id;
};

Status MakeBackupPlan(const BackupOpts& o, BackupPlan* plan) {
  if (Status st = CheckRepoOptions(o.vault, o.repo); !st.ok()) return Fail(st);
  if (o.dirs.empty()) return Fail(Status::Error("must specify local dir"));
  // One empty --dir refuses the whole command, even beside valid ones. The paths are made absolute
  // because they go into the manifest header, where ForgetSnapshot later groups snapshots by them.
  for (const FlagOccurrence& d : o.dirs) {
    if (d.value.empty()) return Fail(Status::Error("must specify local dir"));
    plan->roots.push_back(AbsPath(d.value));
  }
  std::vector<std::string> names;
  // Called for its verdict: the names it produces are not carried into the plan, but roots it
  // cannot name end the run before anything is walked.
  if (Status st = SnapshotRootNames(plan->roots, &names); !st.ok()) return Fail(st);
  for (const FlagOccurrence& t : o.tags) plan->tags.push_back(t.value);
  plan->time_ns = NowNs();
  if (!o.time.empty()) {
    if (Status st = ParseRfc3339(o.time, &plan->time_ns); !st.ok()) {
      return Fail(Status::Error("--time: " + st.message()));
    }
  }
  // The id and the header's time both derive from plan->time_ns, so --time moves them together.
  // Flooring keeps the millisecond part in 0 to 999 before 1970 too: for -1 ns, seconds is -1, the
  // rest is 999999999 ns, and the part passed on is 999.
  const int64_t seconds = FloorSeconds(plan->time_ns);
  plan->id = NewSnapshotId(seconds, static_cast<int>((plan->time_ns - seconds * 1000000000) / 1000000));
  return Status::OK();
}

// What is sent: the first entry of each content the repository lacks.
std::vector<TreeItem> MissingContents(const std::vector<WalkedEntry>& entries,
                                      const VaultListing& data, const std::string& repo,
                                      int64_t* stored, const RepoKey* key) {
  // DryBackup uses this on a finished walk, while runBackup makes the same choice entry by entry
  // in its on_entry callback. A change to the conditions in one place has to be made in the other,
  // or a dry run will announce something else than the real run sends.
  std::vector<TreeItem> items;
  std::unordered_set<std::string> seen;
  for (const WalkedEntry& w : entries) {
    const SnapshotEntry& e = w.entry;
    // Empty files have no data archive, and a repeated content is handled at its first entry. The
    // order of the tests matters: insert runs last, so `seen` takes in only the ETags of non-empty
    // files.
    if (e.type != EntryType::kFile || e.size == 0 || !seen.insert(e.etag).second) continue;
    const std::string archive = RepoDataName(key, repo, e.etag);
    // A sealed archive's Hash is known only once it is stored: its name (an
    // HMAC of the content ETag) and its size vouch for it.
    const ListedArchive* found = key != nullptr ? data.Find(archive) : nullptr;
    if (key != nullptr ? found != nullptr &&
                             found->size == SealedSize(static_cast<int64_t>(e.size))
                       : data.UpToDate(archive, e.etag)) {
      ++*stored;
      continue;
    }
    TreeItem t;
    t.path = w.local;
    t.archive = archive;
    t.size = static_cast<int64_t>(e.size);
    t.etag = e.etag;
    t.stamp = w.stamp;
    t.id = w.id;
    items.push_back(std::move(t));
  }
  return items;
}

// The entry lines of a manifest as the walk tells them, and the header's
// counts; the walk keeps no entry of its own, so a tree costs its manifest's
// text and no more.
struct ManifestBody {
  // The lines grow in the order of the Add calls, and the counters are complete once the last
  // entry is added, so MakeHeader must come after that. `bytes` counts file sizes, not stored
  // data: two 100-byte files with equal content add 200 here, although one content is sent.
  std::string lines;
  uint64_t entries = 0, files = 0, dirs = 0, bytes = 0;

  void Add(const SnapshotEntry& e) {
    lines += EncodeEntry(e);
    ++entries;
    if (e.type == EntryType::kFile) {
      ++files;
      bytes += e.size;
    }
    if (e.type == EntryType::kDir) ++dirs;
  }
};

// Builds the header from the finished body and the walk's counts. The readable time is cut to
// whole seconds while time_ns keeps the full value, which is the one used for sorting and
// retention. A single unreadable entry makes the snapshot incomplete.
SnapshotHeader MakeHeader(const BackupPlan& plan, const ManifestBody& body,
                          const SnapshotWalkCounts& counts, const RepoKey* key) {
  SnapshotHeader h;
  if (key != nullptr) h.encryption = kEncryptionVersion;
  h.id = plan.id;
  h.time = Rfc3339(FloorSeconds(plan.time_ns));
  h.time_ns = plan.time_ns;
  h.host = HostName();
  h.user = UserNameOf(geteuid());
  h.paths = plan.roots;
  h.tags = plan.tags;
  h.entries = body.entries;
  h.files = body.files;
  h.dirs = body.dirs;
  h.bytes = body.bytes;
  h.unreadable = counts.unreadable;
  h.complete = counts.unreadable == 0;
  return h;
}

// Walks, lists the stored data and prints the difference, without taking a lock or opening the
// local store. The walk gets no ETag cache, as that lives in the store. The entries are kept in a
// vector here because they are gone through twice: for the missing contents and for the totals.
Status DryBackup(const BackupOpts& o, const Config& cfg, const BackupPlan& plan,
                 const PathFilter& filter, const RepoKey* key) {
  SnapshotWalkOptions wo;
  wo.followsym = o.followsym;
  wo.filter = &filter;
  std::vector<WalkedEntry> entries;
  SnapshotWalkCounts counts;
  if (Status st = WalkSnapshot(plan.roots, wo, &entries, &counts); !st.ok()) return Fail(st);
  VaultListing data;
  if (Status st = VaultListing::Load(cfg, o.vault, RepoDataPrefix(o.repo), &data); !st.ok()) {
    return Fail(Status::Error("cannot list the data of " + o.repo + ": " + st.message()));
  }
  int64_t stored = 0;
  DryRunList list;
  for (const TreeItem& t : MissingContents(entries, data, o.repo, &stored, key)) {
    list.Would(t.path, t.archive, t.size);
  }
  // Unreadable entries are handed to the list as well, so its closing result can take account of
  // what the walk could not see.
  list.AddUnwalked(static_cast<int64_t>(counts.unreadable));
  ManifestBody body;
  for (const WalkedEntry& w : entries) body.Add(w.entry);
  const SnapshotHeader h = MakeHeader(plan, body, counts, key);
  // (A failed write to standard output is kept and fails the run at its end.)
  (void)FdWriter(1).Write(
      Sprintf("would write snapshot %s: %d entries, %d files, %d dirs, %d bytes\n", h.id,
              h.entries, h.files, h.dirs, h.bytes));
  return list.Finish("Backup");
}

// Sends one content: the multipart task, resumable and verified. The
// content must still be the one the walk hashed: an archive whose content
// turned out otherwise (the file changed in between) is deleted again and
// the file reported failed, so no data archive holds other content than its
// name says.
FileResult SendContent(const TreeItem& t, FileProgress* share, const Config& cfg,
                       const std::string& vault, LockedRun<mputRecordMgr>& held,
                       TokenBucket* run_limit, const RepoKey* key) {
  // The upload parameters hold a plain pointer to this object, so it has to live until
  // mputWithRetry returns. It stays empty for an unencrypted repository, and the transform pointer
  // is then null.
  std::optional<SealedUpload> sealed;
  if (key != nullptr) sealed.emplace(*key, t.archive, t.etag);
  mputParam p;
  p.Target.Transform = sealed ? &*sealed : nullptr;
  p.Target.Vault = vault;
  p.Target.Archive = t.archive;
  p.Target.FilePath = t.path;
  p.Target.Identity = t.id;
  // The ETag and stamp found by the walk travel with the task. The ETag is also what the result is
  // compared with below, since the manifest will name the content by it.
  p.Target.Walked.etag = t.etag;
  p.Target.Walked.stamp = t.stamp;
  p.Options.DbInterval = 0;
  p.Options.Resume = true;
  p.Services.Cfg = &cfg;
  p.Services.RunLimit = run_limit;
  // Store, locks, live state and pool all belong to the run's single LockedRun and are lent to
  // each task, so `held` has to outlive the transfers.
  p.Services.Store = &held.store();
  p.Services.Locks = &held.locks();
  p.Services.Live = &held.live();
  p.Services.Pool = &held.pool();
  p.Services.Progress = share;
  const uploadRet r = mputWithRetry(p);
  if (!r.Err.ok()) {
    LogMputFailure(r);
    // A failure after the finish (the stored content is not the walk's: the
    // file changed while its blocks were read) leaves an archive under a
    // name that is not its content's: it goes again.
    std::string hash;
    if (StoredHash(cfg, vault, t.archive, &hash, nullptr).ok() && hash != t.etag) {
      (void)DeleteRepoArchive(cfg, vault, t.archive);
    }
    return FileResult{Outcome::kFailed, r.Err, "", false};
  }
  if (r.Etag != t.etag) {
    (void)DeleteRepoArchive(cfg, vault, t.archive);
    Status err = Status::Error(Sprintf("%s changed while it was sent (its content is now %s, not %s)",
                                       TermSafe(t.path), r.Etag, t.etag));
    LOG_ERROR("backup: ", err.message());
    return FileResult{Outcome::kFailed, err, "", false};
  }
  return FileResult{Outcome::kSent, Status::OK(), t.etag, false};
}

}  // namespace

// Checks everything that needs no repository first, then the password, then takes the local lock
// and the repository lock, lists the data, and lets walk and uploads run side by side. After both
// have ended it writes the manifest to the cache, uploads it and releases the lock. A failure
// before that upload leaves at most data archives behind, which a later run can reuse.
Status runBackup(Command& cmd, const std::vector<std::string>& args, const Config& cfg) {
  const BackupOpts& o = BackupOptions();
  // Standard output is claimed before any check can fail or print. Without --json the descriptor
  // is -1, and the JSON writers built on it further down are not written to.
  const int json_fd = o.json ? TakeStdoutForJson() : -1;
  if (!args.empty()) return Fail(UnknownOptions(args));
  BackupPlan plan;
  if (Status st = MakeBackupPlan(o, &plan); !st.ok()) return st;
  PathFilter filter;
  if (Status st = MakePathFilter(o.filters, &filter); !st.ok()) return st;
  if (Status st = RefuseJsonDryRun(o.json, o.dryrun); !st.ok()) return st;
  // The password is checked before anything else of the repository is read
  // or anything is written.
  RepoCrypt crypt;
  // Making the first key is a write to the repository, so a dry run passes false even when
  // --encrypt is given.
  if (Status st = OpenRepoCrypt(cfg, o.vault, o.repo, o.password_file, o.encrypt && !o.dryrun,
                                &crypt);
      !st.ok()) {
    return Fail(st);
  }
  // Borrowed from `crypt`, which lives to the end of the function. Null means unencrypted, and
  // every later choice of archive names, comparisons and manifest form depends on it.
  const RepoKey* key = crypt.key.get();
  if (o.dryrun) return DryBackup(o, cfg, plan, filter, key);

  if (Status st = CheckSnapshotRoots(plan.roots, o.followsym); !st.ok()) return Fail(st);
  // One backup of a repository at a time on this machine; its resume
  // records and ETag cache live in one store.
  // A NUL in the task's text: no directory run of another command has it.
  const lockParam lp{o.vault, std::string("\0snapshots", 10), "", o.repo, ""};
  // Declared before `held` because the callback given to `held` refers to it: locals are destroyed
  // in reverse order, so the lock is still there for as long as `held` might call back. Nothing is
  // acquired on this line; that happens once the local store is open.
  HeldRepoLock repo_lock(cfg, o.vault, o.repo, LockKind::kBackup);
  LockedRun<mputRecordMgr> held(lp, MputLevelDbDir(lp), [&] { repo_lock.ReleaseNow(); });
  if (Status st = held.Open("another backup of this repository is running here, we have to exit");
      !st.ok()) {
    return st;
  }
  // Reads from the store inside `held`, so it can be built only after Open has succeeded.
  const EtagCache etags(&held.store().store());

  // The lock before the data is listed; the walk then runs beside the
  // uploads, each content the repository lacks sent as soon as it is hashed.
  if (Status st = repo_lock.Acquire(); !st.ok()) return st;
  // Loaded before the walker starts and not changed afterwards, so the walker thread can look
  // things up in it without a lock.
  VaultListing data;
  if (Status st = VaultListing::Load(cfg, o.vault, RepoDataPrefix(o.repo), &data); !st.ok()) {
    return Fail(Status::Error("cannot list the data of " + o.repo + ": " + st.message()));
  }
  ManifestBody body;  // the walk's thread until it is joined
  SnapshotWalkCounts counts;
  int64_t stored = 0;
  std::unordered_set<std::string> seen;  // the walk's thread until it is joined
  // An encrypted repository's entries wait for the Hash of their sealed
  // data archives, known once they are stored.
  std::vector<SnapshotEntry> sealed_entries;  // the walk's thread until it is joined
  // Carries items from the walker to the uploads with room for 64, so the walk can run somewhat
  // ahead without queueing a whole tree of pending files.
  Chan<TreeItem> ready(64);
  SnapshotWalkOptions wo;
  wo.followsym = o.followsym;
  wo.filter = &filter;
  wo.etags = &etags;
  // Runs on the walker thread for each entry. It writes body, sealed_entries, seen and stored
  // without a mutex, which holds up because the main thread does not touch them until join_walker
  // has returned.
  wo.on_entry = [&](const WalkedEntry& w) {
    const SnapshotEntry& e = w.entry;
    if (key != nullptr) {
      sealed_entries.push_back(e);
    } else {
      body.Add(e);
    }
    // The ETag goes into `seen` whether the content must be sent or is already stored, so the set
    // ends up naming all the data this snapshot depends on; the check after a stale lock goes
    // through it. Three files with the same content make one insertion and at most one upload.
    if (e.type != EntryType::kFile || e.size == 0 || !seen.insert(e.etag).second) return;
    TreeItem t;
    t.archive = RepoDataName(key, o.repo, e.etag);
    // A sealed archive's Hash is known only once it is stored: its name (an
    // HMAC of the content ETag) and its size vouch for it.
    const ListedArchive* found = key != nullptr ? data.Find(t.archive) : nullptr;
    // An encrypted content counts as stored if its archive is listed with the size its sealed form
    // must have; a wrong size sends it again. An unencrypted one is compared by its ETag.
    if (key != nullptr ? found != nullptr &&
                             found->size == SealedSize(static_cast<int64_t>(e.size))
                       : data.UpToDate(t.archive, e.etag)) {
      ++stored;
      return;
    }
    t.path = w.local;
    t.size = static_cast<int64_t>(e.size);
    t.etag = e.etag;
    t.stamp = w.stamp;
    t.id = w.id;
    ready.Send(std::move(t));
  };
  Status walked;
  // `walked` and `counts` are written here and may be read after the join. The channel is closed
  // whatever the walk returned, because the uploads would otherwise wait for an item that does not
  // come.
  std::thread walker([&] {
    walked = WalkSnapshot(plan.roots, wo, nullptr, &counts);
    ready.Close();
  });
  // The helper runs twice on the normal path, once by name and once from the guard, and joining a
  // std::thread a second time would throw. The flag turns the second call into a no-op.
  bool joined = false;
  const auto join_walker = [&] {
    if (joined) return;
    ready.Close();  // a walk whose consumer has gone stops at its next file
    walker.join();
    joined = true;
  };
  // Covers every way out of the function after this point: destroying a std::thread that is still
  // joinable ends the process. The guard is declared after the thread and the state the walk uses,
  // so it runs before they are destroyed.
  ScopeGuard walker_guard(join_walker);

  const std::unique_ptr<TokenBucket> run_limit = RunLimit(0);
  TreeRun run(TreeRun::Of(cfg, o.nobar || o.json, &held.pool()));
  JsonTransferLines json(json_fd);
  if (o.json) run.AddSink(&json);
  ChanSource source(&ready);
  // The callback borrows locals of this function, so each path below has to finish the run,
  // through Wait or Close, before returning.
  run.Dispatch(source, nullptr, [&](const TreeItem& t, FileProgress* share) {
    return SendContent(t, share, cfg, o.vault, held, run_limit.get(), key);
  });
  join_walker();
  // A failed walk means the manifest would lack entries, so none is written. The uploads already
  // started are waited for first, since they use the store, the limiter and the key held here.
  if (!walked.ok()) {
    run.Wait();
    return Fail(walked);
  }
  LOG_INFOF("backup: %d entries walked, %d files read, %d unchanged since the last run",
            body.entries, counts.hashed, counts.cached);
  RunCounts sent;
  // The first callback decides the outcome from the final counts and the second words the closing
  // line. A single failed content stops the snapshot, as its manifest would name an archive that
  // is not there. The counts are copied out for the JSON object written at the end.
  const Status uploads = run.Close(
      [&](const RunCounts& c) {
        sent = c;
        if (o.json) (void)json.Summary(static_cast<int64_t>(counts.unreadable));
        if (c.failed == 0) return Status::OK();
        return Fail(Status::Error(Sprintf(
            "backup failed: %d contents not stored; no snapshot written (run it again to send the "
            "rest)",
            c.failed)));
      },
      [&](const RunCounts& c, double seconds) {
        return Sprintf("backup: %d new contents sent (%d bytes), %d already stored, in %.3f s",
                       c.sent, c.bytes, stored, seconds);
      });
  if (!uploads.ok()) return uploads;

  // A run that could not keep its lock fresh (stopped for longer than a
  // lock lives) may have met a prune: what it counted on must still be there.
  if (repo_lock.SecondsSinceWritten() > kLockStaleSeconds / 2) {
    // Lists the data afresh, since `data` dates from before the walk and cannot show what was
    // deleted meanwhile. `seen` covers the contents found stored as well as those just sent.
    VaultListing again;
    Status st = VaultListing::Load(cfg, o.vault, RepoDataPrefix(o.repo), &again);
    for (const std::string& etag : seen) {
      if (!st.ok()) break;
      const std::string name = RepoDataName(key, o.repo, etag);
      // For an encrypted repository only the presence of the name is tested here; the size is
      // compared with the next listing, when the stored hashes are collected.
      if (key != nullptr ? again.Find(name) == nullptr : !again.UpToDate(name, etag)) {
        st = Status::Error("the data archive " + name + " is gone");
      }
    }
    if (!st.ok()) {
      return Fail(Status::Error("backup failed: " + st.message() +
                                " (the run's lock went stale); no snapshot written, run it again"));
    }
  }

  if (key != nullptr) {
    // Each sealed archive's Hash, as the listing now has it, goes into the
    // manifest, so a check needs only the listing.
    VaultListing now;
    Status st = VaultListing::Load(cfg, o.vault, RepoDataPrefix(o.repo), &now);
    // Goes through the entries in walk order, so the manifest's lines come out in the same order
    // as for an unencrypted repository. The first archive that is missing or has the wrong size
    // ends the loop, and no snapshot is written.
    for (SnapshotEntry& e : sealed_entries) {
      if (!st.ok()) break;
      if (e.type == EntryType::kFile && e.size > 0) {
        const std::string name = RepoDataName(key, o.repo, e.etag);
        const ListedArchive* a = now.Find(name);
        if (a == nullptr || a->size != SealedSize(static_cast<int64_t>(e.size))) {
          st = Status::Error("the data archive " + name + " of " + TermSafe(e.path) +
                             " is not listed with its size");
          break;
        }
        // Must precede body.Add, which encodes the entry at once; a hash set later would not reach
        // the manifest.
        e.stored_etag = a->hash;
      }
      body.Add(e);
    }
    // Assigning a new vector gives the memory back, where clear() would keep the capacity. The
    // entries are now in body.lines as text, so this avoids holding them twice.
    sealed_entries = std::vector<SnapshotEntry>();
    if (!st.ok()) {
      return Fail(Status::Error("backup failed: " + st.message() + "; no snapshot written"));
    }
  }
  const SnapshotHeader h = MakeHeader(plan, body, counts, key);
  const std::string header = EncodeHeader(h);
  // The manifest is written to the cache first because PutRepoArchive uploads that very file. An
  // encrypted one is cached sealed, the same bytes the repository will hold. The unencrypted form
  // is passed as two parts, which spares building one joined string.
  Status cached;
  if (key != nullptr) {
    std::string sealed;
    cached = StoredManifest(key, SnapshotArchiveName(o.repo, h.id), header + body.lines, &sealed);
    if (cached.ok()) cached = WriteCachedManifest(o.vault, o.repo, h.id, sealed);
  } else {
    cached = WriteCachedManifestParts(o.vault, o.repo, h.id, {header, body.lines});
  }
  // Frees the entry text, which may be large, before the upload; h keeps the totals that the
  // messages below need.
  body.lines = std::string();
  if (Status st = cached; !st.ok()) {
    return Fail(Status::Error("backup failed: cannot write the manifest: " + st.message()));
  }
  // This upload is what makes the snapshot exist, as all its data is already stored. If it fails,
  // the cached manifest is removed, so that the cache does not hold a snapshot the repository
  // lacks.
  if (Status st = PutRepoArchive(cfg, o.vault, SnapshotArchiveName(o.repo, h.id),
                                 SnapshotCachePath(o.vault, o.repo, h.id));
      !st.ok()) {
    (void)RemoveCachedManifest(o.vault, o.repo, h.id);
    return Fail(Status::Error("backup failed: no snapshot written: " + st.message()));
  }
  // The lock is kept until the manifest is up. Before that, no manifest names the newly sent data,
  // and a prune deletes exactly what no manifest names.
  repo_lock.Release();
  LOG_INFOF("snapshot %s saved: %d entries, %d files, %d dirs, %d bytes", h.id, h.entries, h.files,
            h.dirs, h.bytes);
  if (o.json) {
    nlohmann::ordered_json j;
    j["snapshot"] = h.id;
    j["time"] = h.time;
    j["complete"] = h.complete;
    j["entries"] = h.entries;
    j["files"] = h.files;
    j["dirs"] = h.dirs;
    j["bytes"] = h.bytes;
    j["unreadable"] = h.unreadable;
    j["skipped"] = counts.skipped;
    j["sent"] = sent.sent;
    j["sent_bytes"] = sent.bytes;
    (void)JsonLines(json_fd).Write(j);
  }
  // An incomplete snapshot is still a written one, so the status is OK and the exit code alone
  // tells a script that entries are missing.
  if (!h.complete) {
    LOG_WARNF("snapshot %s is incomplete: %d entries could not be read", h.id, h.unreadable);
    cmd.ExitCode = 3;
  }
  return Status::OK();
}

// ---- GetSnapshotList ----

Status runGetSnapshotList(Command&, const std::vector<std::string>& args, const Config& cfg) {
  const SnapshotListOpts& o = SnapshotListOptions();
  const int json_fd = o.json ? TakeStdoutForJson() : -1;
  if (!args.empty()) return Fail(UnknownOptions(args));
  if (Status st = CheckRepoOptions(o.vault, o.repo); !st.ok()) return Fail(st);
  RepoCrypt crypt;
  if (Status st = OpenRepoCrypt(cfg, o.vault, o.repo, o.password_file, false, &crypt); !st.ok()) {
    return Fail(st);
  }
  std::vector<ListedSnapshot> snaps;
  int64_t downloaded = 0;
  // Passes false for keep_text: the listing needs the headers, and keeping each manifest's full
  // text would cost memory for nothing. LoadSnapshots has already logged its failure, so the
  // status is returned without Fail.
  if (Status st = LoadSnapshots(cfg, o.vault, o.repo, false, &snaps, &downloaded, crypt.key.get());
      !st.ok()) {
    return st;
  }
  int64_t failed = 0;
  if (o.json) {
    JsonLines out(json_fd);
    for (const ListedSnapshot& s : snaps) {
      // An unreadable snapshot is left out and counted, and the command fails after the others are
      // printed. One damaged manifest thus does not hide the rest.
      if (!s.loaded) {
        ++failed;
        continue;
      }
      nlohmann::ordered_json j;
      PutSnapshotSummary(s.header, &j);
      (void)out.Write(j);
    }
  } else {
    std::vector<std::vector<std::string>> rows = {
        {"ID", "Time", "Host", "Files", "Bytes", "Tags", "Paths"}};
    for (const ListedSnapshot& s : snaps) {
      if (!s.loaded) {
        ++failed;
        continue;
      }
      const SnapshotHeader& h = s.header;
      rows.push_back({h.id, h.time, TermSafe(h.host), std::to_string(h.files),
                      std::to_string(h.bytes), TermSafe(PathsText(h.tags)),
                      TermSafe(PathsText(h.paths)) + (h.complete ? "" : " (incomplete)")});
    }
    // Each column is as wide as its longest cell, the title included, plus two spaces. With "Host"
    // and "alpha" the width is 5, so "Host" gets 5 - 4 + 2 = 3 spaces. Lengths are counted in
    // bytes, and the last column is not padded.
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto& r : rows) {
      for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
    }
    std::string table;
    for (const auto& r : rows) {
      std::string line;
      for (size_t i = 0; i < r.size(); ++i) {
        line += r[i];
        if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      table += line + "\n";
    }
    // Counts the rows shown, without the unreadable ones: 5 listed and 1 unreadable gives "4
    // snapshots".
    const size_t n = snaps.size() - static_cast<size_t>(failed);
    table += Sprintf("%d %s\n", n, n == 1 ? "snapshot" : "snapshots");
    (void)FdWriter(1).Write(table);  // kept by the writer when it fails, as above
  }
  LOG_DEBUGF("%d manifests downloaded, the others read from the cache", downloaded);
  if (failed != 0) {
    return Fail(Status::Error(Sprintf("%d snapshots could not be read", failed)));
  }
  return Status::OK();
}

// ---- ForgetSnapshot ----

namespace {

// Turns the options into a policy and returns errors without logging them; the caller does that
// through Fail.
Status MakePolicy(const ForgetOpts& o, RetentionPolicy* p) {
  if (Status st = CheckRanges(ForgetTable(), o); !st.ok()) return st;
  p->last = o.keep_last;
  p->hourly = o.keep_hourly;
  p->daily = o.keep_daily;
  p->weekly = o.keep_weekly;
  p->monthly = o.keep_monthly;
  p->yearly = o.keep_yearly;
  if (!o.keep_within.empty()) {
    if (Status st = ParseRetentionSpan(o.keep_within, &p->within); !st.ok()) return st;
  }
  // A policy without rules would keep nothing, so the command would forget every snapshot. It is
  // refused before the repository is opened.
  if (p->empty()) {
    return Status::Error(
        "no retention rule given (--keep-last, --keep-hourly, --keep-daily, --keep-weekly, "
        "--keep-monthly, --keep-yearly or --keep-within): nothing forgotten");
  }
  return Status::OK();
}

std::string ReasonsText(const std::vector<std::string>& reasons) {
  std::string out;
  for (const std::string& r : reasons) out += (out.empty() ? "" : ", ") + r;
  return out;
}

// The data archives every remaining snapshot names. Fails when one
// manifest cannot be read: nothing may then be pruned.
Status ReferencedData(const std::vector<ListedSnapshot>& snaps, const std::set<std::string>& gone,
                      std::unordered_set<std::string>* etags, const RepoKey* key,
                      const std::string& repo) {
  for (const ListedSnapshot& s : snaps) {
    // Snapshots in `gone` are skipped before the check for readability, so only the ones that stay
    // must be readable. The others also need their text, which means the list has to come from
    // LoadSnapshots with keep_text set.
    if (gone.count(s.id) != 0) continue;
    if (!s.loaded) {
      return Status::Error("the snapshot " + s.id + " cannot be read (" + s.error.message() +
                           "): nothing is pruned while it might name data");
    }
    SnapshotHeader h;
    Status st = DecodeManifest(s.text, &h, [&](SnapshotEntry&& e) {
      // The names below NAME/data/ that the snapshot needs.
      if (!e.etag.empty()) {
        // Cuts NAME/data/ off the archive name, giving the same form that the prune loop cuts from
        // the listing. Both sides must be cut alike, or data in use would look unnamed and be
        // deleted.
        etags->insert(RepoDataName(key, repo, e.etag).substr(RepoDataPrefix(repo).size()));
      }
      return Status::OK();
    });
    if (!st.ok()) return Status::Error("snapshot " + s.id + ": " + st.message());
  }
  return Status::OK();
}

}  // namespace

// Decides first and deletes afterwards: snapshots are loaded, grouped and judged, the report is
// written, manifests are deleted, and with --prune the repository is read again to find the
// unnamed data. Failed deletions are counted and the work goes on, so the run does what it can and
// fails at the end.
Status runForgetSnapshot(Command&, const std::vector<std::string>& args, const Config& cfg) {
  const ForgetOpts& o = ForgetOptions();
  const int json_fd = o.json ? TakeStdoutForJson() : -1;
  if (!args.empty()) return Fail(UnknownOptions(args));
  if (Status st = CheckRepoOptions(o.vault, o.repo); !st.ok()) return Fail(st);
  RetentionPolicy policy;
  if (Status st = MakePolicy(o, &policy); !st.ok()) return Fail(st);
  if (Status st = RefuseJsonDryRun(o.json, o.dryrun); !st.ok()) return st;
  RepoCrypt crypt;
  if (Status st = OpenRepoCrypt(cfg, o.vault, o.repo, o.password_file, false, &crypt); !st.ok()) {
    return Fail(st);
  }
  const RepoKey* key = crypt.key.get();

  // A prune holds its lock from before it reads the snapshots until its
  // last deletion; an interrupt deletes it.
  HeldRepoLock prune_lock(cfg, o.vault, o.repo, LockKind::kPrune);
  // Exists only for a real prune; a dry run and a plain forget take no lock. It is declared after
  // prune_lock, which its callback refers to, so it is destroyed first.
  std::optional<InterruptWatcher> watcher;
  if (o.prune && !o.dryrun) {
    watcher.emplace([&] { prune_lock.ReleaseNow(); },
                    "every kept snapshot is whole; run the same command again to finish");
    if (Status st = prune_lock.Acquire(); !st.ok()) return st;
  }

  std::vector<ListedSnapshot> snaps;
  int64_t downloaded = 0;
  // The manifests' texts are kept only with --prune, where a dry run reads the names of the
  // referenced data from them. Retention itself works from the headers.
  if (Status st = LoadSnapshots(cfg, o.vault, o.repo, o.prune, &snaps, &downloaded, key); !st.ok()) {
    return st;
  }

  // Groups of one host and one set of source paths, newest first.
  std::map<std::pair<std::string, std::vector<std::string>>, std::vector<const ListedSnapshot*>>
      groups;
  for (const ListedSnapshot& s : snaps) {
    if (!s.loaded) continue;  // never forgotten unread; logged by LoadSnapshots
    if (!o.host.empty() && s.header.host != o.host) continue;
    // The groups point into `snaps`, so that vector must not grow or be replaced while they are in
    // use. It is replaced further down for pruning, after the last use of the groups.
    groups[{s.header.host, s.header.paths}].push_back(&s);
  }
  int64_t unread = 0;
  for (const ListedSnapshot& s : snaps) unread += s.loaded ? 0 : 1;
  // Taken now, like `unread`, because `snaps` may later be replaced by a new listing without the
  // forgotten snapshots.
  const int64_t listed_snapshots = static_cast<int64_t>(snaps.size());
  JsonLines out(json_fd);
  std::set<std::string> forget;
  std::string text;
  // Inside this loop `key` is the group's host and paths and hides the repository key of the same
  // name.
  for (auto& [key, group] : groups) {
    // Newest first is the order the retention rules count in; equal times are ordered by id, so
    // repeated runs decide alike.
    std::sort(group.begin(), group.end(), [](const ListedSnapshot* a, const ListedSnapshot* b) {
      if (a->header.time_ns != b->header.time_ns) return a->header.time_ns > b->header.time_ns;
      return a->id > b->id;
    });
    std::vector<int64_t> times;
    for (const ListedSnapshot* s : group) times.push_back(s->header.time_ns);
    // The decisions are matched to the group by index, so the times must be handed over in the
    // sorted order and the group left as it is. With --keep-last 2 as the only rule and 5
    // snapshots, entries 0 and 1 are kept and 2 to 4 are forgotten, giving "5 snapshots, 2 kept, 3
    // forgotten".
    const std::vector<RetentionDecision> d = ApplyRetention(times, policy);
    int64_t kept = 0;
    std::string lines;
    for (size_t i = 0; i < group.size(); ++i) {
      const ListedSnapshot& s = *group[i];
      if (d[i].keep) {
        ++kept;
      } else {
        forget.insert(s.id);
      }
      if (o.json) {
        nlohmann::ordered_json j;
        j["id"] = s.id;
        j["time"] = s.header.time;
        j["host"] = s.header.host;
        j["paths"] = s.header.paths;
        j["action"] = d[i].keep ? "keep" : "forget";
        j["reasons"] = d[i].reasons;
        (void)out.Write(j);
      } else {
        lines += d[i].keep ? Sprintf("keep    %s  %s  (%s)\n", s.id, s.header.time,
                                     ReasonsText(d[i].reasons))
                           : Sprintf("%s  %s  %s\n", o.dryrun ? "would forget" : "forget",
                                     s.id, s.header.time);
      }
    }
    if (!o.json) {
      text += Sprintf("host %s, paths %s: %d snapshots, %d kept, %d %s\n", TermSafe(key.first),
                      TermSafe(PathsText(key.second)), group.size(), kept,
                      static_cast<int64_t>(group.size()) - kept,
                      o.dryrun ? "would be forgotten" : "forgotten");
      text += lines;
    }
  }
  if (!o.json) (void)FdWriter(1).Write(text);  // kept by the writer when it fails

  // The manifests go first: should the run stop after any deletion, every
  // snapshot still listed has all its data.
  int64_t forgotten = 0, failed = 0;
  if (!o.dryrun) {
    for (const std::string& id : forget) {
      // A manifest that cannot be deleted leaves its cached copy in place and stays in the
      // repository, so the listing made for pruning finds it again and its data is kept.
      if (Status st = DeleteRepoArchive(cfg, o.vault, SnapshotArchiveName(o.repo, id)); !st.ok()) {
        LOG_ERRORF("cannot forget the snapshot %s: %s", id, st.message());
        ++failed;
        continue;
      }
      (void)RemoveCachedManifest(o.vault, o.repo, id);
      ++forgotten;
    }
    LOG_INFOF("%d snapshots forgotten", forgotten);
  }

  int64_t pruned = 0, prune_bytes = 0, prune_failed = 0;
  if (o.prune) {
    // Only what every manifest left in the repository leaves unnamed goes;
    // a manifest that failed to go counts as left.
    std::set<std::string> gone;
    // Nothing was deleted in a dry run, so the snapshots that would go are still in `snaps` and
    // have to be skipped by id. A real run lists again and leaves `gone` empty, because what is
    // still listed is what counts.
    if (o.dryrun) {
      gone = forget;
    } else {
      std::vector<ListedSnapshot> left;
      if (Status st = LoadSnapshots(cfg, o.vault, o.repo, true, &left, &downloaded, key); !st.ok()) {
        return st;
      }
      snaps = std::move(left);
    }
    std::unordered_set<std::string> referenced;
    // One remaining manifest that cannot be read stops the prune before any data is deleted. The
    // snapshots forgotten above stay forgotten, and their data waits for a later prune.
    if (Status st = ReferencedData(snaps, gone, &referenced, key, o.repo); !st.ok()) return Fail(st);
    std::vector<ArchiveInfo> data;
    if (Status st = ListRepoArchives(cfg, o.vault, RepoDataPrefix(o.repo), &data); !st.ok()) {
      return Fail(Status::Error("cannot list the data of " + o.repo + ": " + st.message()));
    }
    for (const ArchiveInfo& a : data) {
      const std::string etag = a.ArchiveName.substr(RepoDataPrefix(o.repo).size());
      // Archives whose names do not have the form of a data name are passed over, so something
      // else stored below the prefix is not deleted as unnamed data.
      if (!IsRepoDataName(key, etag) || referenced.count(etag) != 0) continue;
      if (o.dryrun) {
        if (!o.json) {
          // Kept by the writer when it fails, for the run's exit.
          (void)FdWriter(1).Write(
              Sprintf("would prune %s (%d bytes)\n", TermSafe(a.ArchiveName), a.Size));
        }
      } else if (Status st = DeleteRepoArchive(cfg, o.vault, a.ArchiveName); !st.ok()) {
        LOG_ERRORF("cannot prune %s: %s", a.ArchiveName, st.message());
        ++prune_failed;
        continue;
      }
      // Reached for an archive that was deleted and, in a dry run, for one that would be; a failed
      // deletion has already moved on to the next. The byte total thus covers the same archives as
      // the count.
      ++pruned;
      prune_bytes += a.Size;
      if (!o.dryrun) RunRecord::Note(RunRecord::Files::kDeleted);
      if (o.json) {
        nlohmann::ordered_json j;
        j["archive"] = a.ArchiveName;
        j["size"] = a.Size;
        j["action"] = o.dryrun ? "would prune" : "pruned";
        (void)out.Write(j);
      }
    }
    LOG_INFOF("%s %d data archives (%d bytes)", o.dryrun ? "would prune" : "pruned", pruned,
              prune_bytes);
  }
  // Released after the last deletion, so the lock covers the reading of the manifests and
  // everything decided from it.
  prune_lock.Release();
  if (o.json) {
    nlohmann::ordered_json j;
    j["summary"] = true;
    j["snapshots"] = listed_snapshots;
    j["forgotten"] = o.dryrun ? 0 : forgotten;
    j["would_forget"] = o.dryrun ? static_cast<int64_t>(forget.size()) : 0;
    j["pruned"] = pruned;
    j["pruned_bytes"] = prune_bytes;
    (void)out.Write(j);
  }
  // Checked after the report and the JSON summary are out, so both appear for a partly failed run
  // too. Failed deletions are reported ahead of unreadable snapshots, which are the milder case:
  // those were left untouched.
  if (failed + prune_failed != 0) {
    return Fail(Status::Error(Sprintf("%d snapshots not forgotten, %d data archives not pruned",
                                      failed, prune_failed)));
  }
  if (unread != 0) {
    return Fail(Status::Error(
        Sprintf("%d snapshots could not be read and were kept as they are", unread)));
  }
  return Status::OK();
}

}  // namespace ostrel
