// The files a run is handed instead of walking its tree (--files-from FILE,
// one path a line, or --files-from0 FILE, NUL-separated; "-" is standard
// input): what fpart, `find -print0` and schedulers produce.
//
// A listed path is below the run's --dir: relative to it, or absolute and
// starting with --dir's absolute path. Empty entries and "." components
// are dropped. The list is checked whole before anything is locked or sent:
// an absolute path elsewhere, or a path with a ".." component, refuses the
// whole run with an error naming the entry (a wrong --dir shows at once,
// and nothing of a wrong list is sent). A path that reaches outside --dir
// through a symbolic link is found while its file is examined: that file
// fails, naming it.
//
// FileList keeps the checked paths in an unlinked temporary file, not in
// memory, so a list of millions of names costs no memory; it reads them back
// one at a time. Digest() names the list for the run's lock and state.
//
// FileListSource hands the listed files out as the walk hands out its own
// (tree/source.h): the same absolute paths and names, each file examined on
// a thread of its own one item ahead of the consumer. A listed path that
// does not exist, or leaves --dir through a link, is an item that has failed
// (TreeItem::unusable, logged), never a silent skip; a directory is skipped
// (logged); a symbolic link without --followsym, a FIFO, socket or device
// are skipped as the walk skips them.
//
// Thread safety: a FileList is read by one thread at a time; a
// FileListSource as any ItemSource.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/status.h"
#include "local/walk.h"
#include "tree/filter.h"
#include "tree/naming.h"
#include "tree/shard.h"
#include "tree/source.h"

namespace ostrel {

class FileList {
 public:
  FileList() = default;
  FileList(FileList&&) = default;
  FileList& operator=(FileList&&) = default;

  // Reads and checks the list `file` ("-": standard input), entries ended
  // by a newline, or by NUL with `nul`, against the run's `dir`. Errors
  // (not logged): "--files-from FILE: open: REASON", "--files-from FILE:
  // entry N (PATH) is outside --dir DIR", "... has a .. component".
  static Status Read(const std::string& file, bool nul, const std::string& dir, FileList* out);

  // The next checked path, relative to --dir ("a/b/c"); false at the end.
  bool Next(std::string* rel);
  // Entries in the list (after dropping empty ones).
  int64_t size() const { return size_; }
  // The SHA-1 of the checked paths (each followed by NUL), in hex.
  const std::string& Digest() const { return digest_; }

 private:
  struct Closer {
    void operator()(FILE* f) const { if (f) fclose(f); }
  };
  std::unique_ptr<FILE, Closer> spool_;
  int64_t size_ = 0;
  std::string digest_;
};

// The (option) name of a list for messages: "--files-from" or "--files-from0".
inline const char* FilesFromOption(bool nul) { return nul ? "--files-from0" : "--files-from"; }

class FileListSource : public WorkerSource {
 public:
  // `dir`: the run's --dir; `filter` (may be null; must outlive the
  // source) asked of each path as a listing's name is (KeepsPath); `shard`:
  // only its paths are taken; `hash` as LocalSource's. `skipped_link` and
  // `skipped_other` are told the paths skipped as the walk tells them.
  FileListSource(FileList list, std::string dir, bool followsym, NameRule rule, bool hash,
                 const PathFilter* filter, Shard shard, WalkHooks skipped = {});
  ~FileListSource() override;  // Stop()
  // Entries examined (the list's, of this shard and taken by the filter);
  // final once Next said false.
  int64_t Entries() const { return entries_.load(); }

 private:
  void Run(FileList list, const std::string& dir, bool followsym, bool hash);

  const NameRule rule_;
  const PathFilter* const filter_;
  const Shard shard_;
  const WalkHooks hooks_;
};

// The items of a directory run: the walk of --dir (LocalSource) or the
// files of a list (FileListSource), the user's filter and the run's shard
// applied alike. `skipped` tells the links and other entries skipped;
// `on_end` as LocalSource's (the walk only).
class DirSource : public ItemSource {
 public:
  DirSource(const std::string& dir, bool followsym, NameRule rule, bool hash,
            const PathFilter& filter, Shard shard, FileList* list, WalkHooks skipped = {},
            std::function<void()> on_end = {});
  bool Next(TreeItem* item) override;
  int64_t Failures() const override;
  int64_t LinksSkipped() const;
  // The walk's entries (LocalSource::Entries) or the list's examined.
  int64_t Entries() const;

  // The walk's hooks for `filter` and `shard` (directories are asked of the
  // filter only; a file of the filter's is asked of the shard): also what
  // counts the tree ahead for the status line.
  static WalkHooks Hooks(const PathFilter& filter, Shard shard, WalkHooks skipped = {});

 private:
  std::unique_ptr<LocalSource> walk_;
  std::unique_ptr<FileListSource> list_;
};

}  // namespace ostrel
