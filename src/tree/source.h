// The sources of a tree run's items: the local walk (the uploads, Sync) and
// the vault's listing (the restore). A source hands out one item at a time
// to the run's dispatching thread; each names its item both ways (local path
// and archive name) by the run's naming rule (tree/naming.h).
//
// Thread safety: Next, Failures and Stop are called by the one thread that
// owns the source (Stop also from the destructor).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/status.h"
#include "config/config.h"
#include "local/file_stamp.h"
#include "local/walk.h"
#include "local/walked_file.h"
#include "service/listing_guard.h"
#include "service/replies.h"
#include "state/syncidx.h"
#include "tree/naming.h"
#include "tree/shard.h"

namespace re2 {
class RE2;
}

namespace ostrel {

// One file of a run.
struct TreeItem {
  std::string path;     // local: the walk's absolute path; restore: the target path
  std::string archive;  // the archive name
  int64_t size = 0;     // bytes, at the walk or as listed
  // The content ETag: the walk's hash (a hashing walk), or the listed Hash.
  std::string etag;
  int64_t mtime = 0;    // Unix seconds, at the walk
  // The file's stamp when the walk hashed it, when it can vouch for etag.
  FileStamp stamp = FileStamp();
  // The file the walk saw under path: only that file is sent.
  WalkedId id;
  // Restore: the path relative to the target directory; empty with a
  // refused name (name_error says why).
  std::string rel;
  Status name_error;
  // Restore of a transformed archive (a sealed one): what the archive
  // itself holds, when it is not the file (size and etag are then the
  // file's). -1: the archive is the file.
  int64_t stored_size = -1;
  std::string stored_etag;
  int64_t ArchiveSize() const { return stored_size >= 0 ? stored_size : size; }
  const std::string& ArchiveEtag() const { return stored_size >= 0 ? stored_etag : etag; }
  // A listed entry that cannot be taken (tree/file_list.h: missing, or
  // outside --dir through a link), already logged: the run counts it failed
  // without asking the filter or starting a task.
  Status unusable;
};

// A walked file as the sync index knows it.
fileEntry EntryOf(const TreeItem& item);

class ItemSource {
 public:
  virtual ~ItemSource() = default;
  // The next item, waiting for it; false at the end (or after a failure of
  // the source itself, see error()).
  virtual bool Next(TreeItem* item) = 0;
  // Entries that could not be read (each already logged) and were skipped.
  virtual int64_t Failures() const = 0;
  // The failure that ended the source early (OK otherwise); already logged.
  virtual Status error() const { return Status::OK(); }
};

// One given item: the source of a run of one file (--file).
class OneItemSource : public ItemSource {
 public:
  explicit OneItemSource(TreeItem item) : item_(std::move(item)) {}
  bool Next(TreeItem* item) override {
    if (done_) return false;
    done_ = true;
    *item = std::move(item_);
    return true;
  }
  int64_t Failures() const override { return 0; }

 private:
  TreeItem item_;
  bool done_ = false;
};

// A source whose items are made on a thread of its own (worker_, started
// by the derived class) and handed over one at a time through items_; the
// worker closes items_ once its counts are final. A derived class calls
// Stop() in its destructor, before the members its worker uses go.
class WorkerSource : public ItemSource {
 public:
  ~WorkerSource() override;  // Stop()
  bool Next(TreeItem* item) override;
  int64_t Failures() const override { return failures_.load(); }
  // Symbolic links skipped (without followsym); final once Next said false.
  int64_t LinksSkipped() const { return links_skipped_.load(); }
  // Ends the worker at its next hand-over and joins its thread. Idempotent.
  void Stop();

 protected:
  WorkerSource() = default;

  Chan<TreeItem> items_{0};
  std::atomic<int64_t> failures_{0};
  std::atomic<int64_t> links_skipped_{0};
  std::atomic<int64_t> entries_{0};
  std::thread worker_;
};

// The walk of a local tree (local/walk.h) on a thread of its own, one item
// ahead of the consumer. With `hash` each file's content ETag is taken on
// the walk's thread (a file that cannot be hashed is logged as "walk %s
// failed: %s", counted and skipped).
class LocalSource : public WorkerSource {
 public:
  // `hooks`: which entries the walk takes (the run's filter) and who hears
  // of the links it skips (called on the walk's thread). `on_end`, when
  // given, is called on the walk's thread once the walk has handed over its
  // last item, while the consumer may still be busy with earlier ones.
  LocalSource(std::string dir, bool followsym, NameRule rule, bool hash, WalkHooks hooks = {},
              std::function<void()> on_end = {});
  ~LocalSource() override;  // Stop()
  // Names the walk read in the directories it walked, of every kind, taken
  // by the hooks or not (0: the root held nothing); final once Next said
  // false.
  int64_t Entries() const { return entries_.load(); }

 private:
  const NameRule rule_;
  const WalkHooks hooks_;
};

// The archives of `vault` whose names start with `prefix` (and hold a match
// of `pattern`, when given), page by page to the end of the listing, each
// named below `dir` by RestorePath. A marker that repeats or a run of empty
// pages (a listing that would page for ever, ListingGuard) and a page that
// fails end the source with error().
// The next page is fetched on a thread of its own while the current one is
// handed out. With `shard`, only the names whose path below `dir` is the
// shard's (a refused name: whose text after the prefix is) are handed out.
// With `wanted` (the paths below `dir` of a list), only the names of those
// paths are; after the listing, each wanted path no name was found for is
// handed out as an item that failed (TreeItem::unusable, logged).
// `cfg` and `pattern` must outlive the source: its prefetch thread reads
// them until the destructor has joined it.
class ListingSource : public ItemSource {
 public:
  ListingSource(const Config& cfg, std::string vault, std::string prefix, const re2::RE2* pattern,
                std::string dir, Shard shard = Shard(),
                std::unique_ptr<std::unordered_map<std::string, bool>> wanted = nullptr);
  ~ListingSource() override;  // waits for a page still being fetched
  bool Next(TreeItem* item) override;
  int64_t Failures() const override { return 0; }
  Status error() const override { return error_; }

 private:
  struct Page {
    Status st;
    GetArchiveListRetMessage ret;
  };
  Page Load(const std::string& marker) const;  // one page after `marker`
  bool FetchPage();

  const Config& cfg_;
  const std::string vault_, prefix_, dir_;
  const re2::RE2* pattern_;
  const Shard shard_;
  // Wanted path -> whether a name was found for it; null: every name.
  std::unique_ptr<std::unordered_map<std::string, bool>> wanted_;
  std::vector<std::string> unmet_;  // the wanted paths not found, once the listing ended
  bool unmet_made_ = false;
  std::vector<ArchiveInfo> page_;
  size_t at_ = 0;
  std::string marker_;
  ListingGuard guard_;  // every marker seen: a repeat would page for ever
  bool more_ = true;
  Status error_;
  std::future<Page> next_;  // the page after marker_, on its way
};

}  // namespace ostrel
