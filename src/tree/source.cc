/*
 * Turns a local tree or a vault's listing into a stream of items that the run pulls one at a time
 * with Next. The walk runs on its own thread, hashes files when asked and passes items through a
 * channel, whose closing is the end of the stream. The listing filters each page by pattern, shard
 * and wanted paths on the caller's thread while another thread fetches the following page. Wanted
 * paths that no listed name matched come out last, as failed items.
 */
#include "tree/source.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/goformat.h"
#include "base/term_text.h"
#include "base/utf8.h"
#include "local/etag.h"
#include "local/walk.h"
#include "log/logext.h"
#include "transfer/stored_hash.h"

namespace ostrel {

fileEntry EntryOf(const TreeItem& item) {
  fileEntry fe;
  fe.FilePath = item.path;
  fe.Etag = item.etag;
  fe.FileSize = item.size;
  fe.ModifyTime = item.mtime;
  fe.Stamp = item.stamp;
  fe.Id = item.id;
  return fe;
}

// The thread is started in the body, once rule_ and hooks_, which it reads through this, are
// built.
LocalSource::LocalSource(std::string dir, bool followsym, NameRule rule, bool hash,
                         WalkHooks hooks, std::function<void()> on_end)
    : rule_(std::move(rule)), hooks_(std::move(hooks)) {
  worker_ = std::thread([this, dir = std::move(dir), followsym, hash,
                         on_end = std::move(on_end)] {
    WalkResult res = WalkFiles(dir, followsym, [&](const WalkEntry& e) {
      TreeItem item;
      item.path = e.path;
      item.size = static_cast<int64_t>(e.st.st_size);
      item.mtime = static_cast<int64_t>(e.st.st_mtim.tv_sec);
      item.id = WalkedId::Of(e.st, followsym);
      if (hash) {
        StampedHash kept;
        if (Status st = Etag(e.path, &item.etag, &kept); !st.ok()) {
          // Etag has logged the system's text; say which entry the walk skips.
          LOG_ERRORF("walk %s failed: %s", TermSafe(e.path), st.message());
          // Returning true keeps the walk going, so a file that cannot be hashed costs only
          // itself.
          failures_.fetch_add(1);
          return true;
        }
        item.stamp = kept.stamp;
      }
      item.archive = rule_.ArchiveName(item.path);
      // False only when Stop closed the queue: nobody takes items any more.
      return items_.Send(std::move(item));
    }, /*quiet=*/false, &hooks_);
    // Added, not stored: the files that could not be hashed are already in failures_.
    failures_.fetch_add(res.errors);
    links_skipped_.store(res.links_skipped);
    entries_.store(res.entries);
    if (on_end) on_end();
    // The failure count is final before the consumer can see the end.
    items_.Close();
  });
}

WorkerSource::~WorkerSource() { Stop(); }

// Closing comes before joining: a worker blocked in Send then gets false and ends its walk, while
// a join alone would wait for an item nobody takes.
void WorkerSource::Stop() {
  items_.Close();
  if (worker_.joinable()) worker_.join();
}

bool WorkerSource::Next(TreeItem* item) {
  std::optional<TreeItem> got = items_.Recv();
  if (!got) return false;
  *item = std::move(*got);
  return true;
}

// Stops here as well as in the base: rule_ and hooks_ are gone by the time the base destructor
// runs, and the walk still reads them.
LocalSource::~LocalSource() { Stop(); }

namespace {

// Archives asked for per page (the service may send fewer).
constexpr int64_t kListPage = 1000;

}  // namespace

ListingSource::ListingSource(const Config& cfg, std::string vault, std::string prefix,
                             const re2::RE2* pattern, std::string dir, Shard shard,
                             std::unique_ptr<std::unordered_map<std::string, bool>> wanted)
    : cfg_(cfg),
      vault_(std::move(vault)),
      prefix_(std::move(prefix)),
      dir_(std::move(dir)),
      pattern_(pattern),
      shard_(shard),
      wanted_(std::move(wanted)) {}

ListingSource::~ListingSource() {
  if (next_.valid()) next_.wait();
}

ListingSource::Page ListingSource::Load(const std::string& marker) const {
  Page pg;
  pg.st = FetchListPage(cfg_, vault_, kListPage, marker, prefix_, &pg.ret);
  return pg;
}

bool ListingSource::FetchPage() {
  // The first call finds no fetch under way and loads from the empty marker itself. get() leaves
  // next_ invalid, so after the last page nothing is left to wait for.
  Page pg = next_.valid() ? next_.get() : Load(marker_);
  GetArchiveListRetMessage& ret = pg.ret;
  if (!pg.st.ok()) {
    error_ = Status::Error("list archives: " + pg.st.message());
    LOG_ERROR(error_.message());
    return false;
  }
  page_ = std::move(ret.DataSet);
  at_ = 0;
  if (ret.NextMarker.empty()) {
    more_ = false;
  } else if (const ListingGuard::Verdict v = guard_.Next(page_.size(), ret.NextMarker);
             v != ListingGuard::Verdict::kGoOn) {
    error_ = Status::Error(v == ListingGuard::Verdict::kRepeated
                               ? Sprintf("list archives: the listing repeats the marker %s",
                                         TermSafe(ret.NextMarker.substr(0, 200)))
                               : "list archives: " + ListingGuard::EndlessText());
    LOG_ERROR(error_.message());
    return false;
  }
  marker_ = ret.NextMarker;
  // The next page is fetched while this one is handed out.
  if (more_) next_ = std::async(std::launch::async, [this, m = marker_] { return Load(m); });
  return true;
}

bool ListingSource::Next(TreeItem* item) {
  for (;;) {
    while (at_ < page_.size()) {
      ArchiveInfo& a = page_[at_++];
      // A listing holds only names under the prefix; one that is not is
      // refused by RestorePath like any other bad name.
      if (pattern_ && !RE2::PartialMatch(a.ArchiveName, *pattern_)) continue;
      std::string rel;
      // A name the service sent as bytes that are not UTF-8 fails alone.
      Status name_error = ValidUtf8(a.ArchiveName) ? RestorePath(a.ArchiveName, prefix_, &rel)
                                                : Status::Error("is not valid UTF-8");
      if (shard_.active()) {
        // A refused name has no path: its text after the prefix names its
        // shard, so that one shard reports it.
        const std::string_view name = a.ArchiveName;
        // With the prefix logs/ a refused logs/X is hashed as X, and a name without the prefix is
        // hashed whole.
        const std::string_view key =
            name_error.ok() ? std::string_view(rel)
                            : name.substr(name.compare(0, prefix_.size(), prefix_) == 0
                                              ? prefix_.size()
                                              : 0);
        if (!shard_.Holds(key)) continue;
      }
      if (wanted_) {
        // A refused name never meets a wanted path. A found path is marked, not erased, so a
        // second name that maps to it is handed out too.
        auto w = name_error.ok() ? wanted_->find(rel) : wanted_->end();
        if (w == wanted_->end()) continue;
        w->second = true;
      }
      *item = TreeItem();
      // The strings are moved out of the page only now, after name and key have been read; at_ is
      // already past this entry.
      item->archive = std::move(a.ArchiveName);
      item->size = a.Size;
      item->etag = std::move(a.Hash);
      item->rel = std::move(rel);
      item->name_error = std::move(name_error);
      if (item->name_error.ok()) {
        item->path = dir_ + (dir_.empty() || dir_.back() == '/' ? "" : "/") + item->rel;
      }
      return true;
    }
    // Calls after a failed page end here. Going on to the wanted paths would report as missing
    // those that the unread pages may hold.
    if (!error_.ok()) return false;
    if (!more_) break;
    if (!FetchPage()) {
      more_ = false;
      return false;
    }
  }
  if (!wanted_) return false;
  if (!unmet_made_) {
    unmet_made_ = true;
    for (const auto& [rel, met] : *wanted_) {
      if (!met) unmet_.push_back(rel);
    }
    // The map has no fixed order; sorting makes the reports come in path order. Paths a and b are
    // stored as b, a and popped as a, then b.
    std::sort(unmet_.begin(), unmet_.end(), std::greater<>());  // handed out from the back
  }
  if (unmet_.empty()) return false;
  *item = TreeItem();
  item->rel = std::move(unmet_.back());
  unmet_.pop_back();
  item->archive = prefix_ + item->rel;
  item->path = dir_ + (dir_.empty() || dir_.back() == '/' ? "" : "/") + item->rel;
  item->unusable = Status::Error("no archive of it under the prefix " + TermSafe(prefix_) +
                                 (pattern_ ? " that matches --pattern" : ""));
  LOG_ERRORF("listed %s failed: %s", TermSafe(item->path), item->unusable.message());
  return true;
}

}  // namespace ostrel
