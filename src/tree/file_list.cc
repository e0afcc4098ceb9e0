/*
 * Turns a user-supplied list of paths into checked transfer items in two stages. FileList::Read
 * checks the text of every entry and spools the relative paths, touching none of the listed files;
 * a worker thread in FileListSource then reads the spool back, resolves links, examines each file
 * and sends it through items_. DirSource puts this source and the directory walk behind one
 * interface, so a run need not know which one feeds it.
 */
#include "tree/file_list.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/goformat.h"
#include "base/syserror.h"
#include "base/term_text.h"
#include "local/digest.h"
#include "local/etag.h"
#include "local/file_stamp.h"
#include "log/logext.h"

namespace ostrel {

namespace {

// Splits at "/" and drops empty and "." parts: "/a//./b/" gives "a", "b". A ".." is kept for the
// caller to judge. The views point into `p`, whose text must outlive them.
std::vector<std::string_view> Components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at <= p.size()) {
    size_t slash = p.find('/', at);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view c = p.substr(at, slash - at);
    if (!c.empty() && c != ".") out.push_back(c);
    at = slash + 1;
  }
  return out;
}

// Two lowercase digits a byte, high half first: the byte 10 becomes "0a".
std::string Hex(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

// The real path of `path`, or empty with *err set.
std::string RealPath(const std::string& path, int* err) {
  // Given a null buffer, realpath allocates the result with malloc, hence the free deleter.
  std::unique_ptr<char, decltype(&std::free)> r(realpath(path.c_str(), nullptr), &std::free);
  if (!r) {
    *err = errno;
    return "";
  }
  return r.get();
}

// The byte after `top` must be "/", or "/database" would count as below "/data". The root needs
// its own case because it already ends in that slash.
bool Below(const std::string& path, const std::string& top) {
  if (path == top) return true;
  if (top == "/") return !path.empty() && path[0] == '/';
  return path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
         path[top.size()] == '/';
}

}  // namespace

Status FileList::Read(const std::string& file, bool nul, const std::string& dir, FileList* out) {
  const std::string opt = std::string(FilesFromOption(nul)) + " " + TermSafe(file);
  FILE* in = file == "-" ? stdin : fopen(file.c_str(), "re");
  if (in == nullptr) return Status::Error(opt + ": open: " + ErrnoText(errno));
  // Standard input is not ours to close, so it gets no owner.
  std::unique_ptr<FILE, Closer> owned(in == stdin ? nullptr : in);
  std::unique_ptr<FILE, Closer> spool(tmpfile());
  if (!spool) return Status::Error(opt + ": temporary file: " + ErrnoText(errno));
  const std::string top_text = AbsPath(dir);
  const std::vector<std::string_view> top_comps = Components(top_text);  // views of top_text
  char* line = nullptr;
  size_t cap = 0;
  std::unique_ptr<char, decltype(&std::free)> line_owner(nullptr, &std::free);
  Sha1 digest_sum;
  std::string joined;
  int64_t n = 0, entry = 0;
  Status err;
  for (;;) {
    errno = 0;
    const ssize_t got = getdelim(&line, &cap, nul ? '\0' : '\n', in);
    // getdelim may have moved the buffer, leaving the old pointer dangling. It is let go without a
    // free and the current one adopted, also when the read failed, since a buffer may exist even
    // then.
    line_owner.release();
    line_owner.reset(line);
    if (got < 0) {
      // A negative result means either end of input or an error; only ferror tells them apart.
      if (ferror(in)) err = Status::Error(opt + ": read: " + ErrnoText(errno ? errno : EIO));
      break;
    }
    std::string_view e(line, static_cast<size_t>(got));
    // The last entry may lack its delimiter, so it is removed only when present.
    if (!e.empty() && e.back() == (nul ? '\0' : '\n')) e.remove_suffix(1);
    // Counted before empty entries are dropped, so the number in an error matches the position in
    // the user's file.
    ++entry;
    if (e.empty()) continue;
    auto refuse = [&](const char* why) {
      return Status::Error(Sprintf("%s: entry %d (%s) %s", opt, entry, TermSafe(std::string(e)),
                                   why));
    };
    // NUL also separates entries in the spool, so one inside a name would come back from Next as
    // two paths.
    if (e.find('\0') != std::string_view::npos) {
      err = refuse("holds a NUL byte (--files-from0 separates entries by NUL)");
      break;
    }
    std::vector<std::string_view> comps = Components(e);
    bool dotdot = false;
    for (std::string_view c : comps) dotdot = dotdot || c == "..";
    if (dotdot) {
      err = refuse("has a .. component: the paths of a list stay below --dir");
      break;
    }
    // Absolute entries are compared with --dir component by component, then lose that prefix:
    // under /data, "/data/a/b" skips 1 component and is stored as "a/b", while "/database/x" is
    // refused.
    size_t skip = 0;
    if (e[0] == '/') {
      bool below = comps.size() >= top_comps.size();
      for (size_t i = 0; below && i < top_comps.size(); ++i) below = comps[i] == top_comps[i];
      if (!below) {
        err = Status::Error(Sprintf("%s: entry %d (%s) is outside --dir %s", opt, entry,
                                    TermSafe(std::string(e)), TermSafe(top_text)));
        break;
      }
      skip = top_comps.size();
    }
    if (skip == comps.size()) continue;  // --dir itself, as `find DIR` lists it first
    joined.clear();
    for (size_t i = skip; i < comps.size(); ++i) {
      if (i > skip) joined += '/';
      joined.append(comps[i]);
    }
    // The NUL goes into the digest too, so the entries "ab", "c" and "a", "bc" give different
    // sums.
    joined += '\0';
    digest_sum.Update(joined);
    if (fwrite(joined.data(), 1, joined.size(), spool.get()) != joined.size()) {
      err = Status::Error(opt + ": temporary file: " + ErrnoText(errno));
      break;
    }
    ++n;
  }
  if (!err.ok()) return err;
  // Buffered writes may fail only at the flush, so it is checked before the list is accepted. The
  // seek puts Next at the first entry.
  if (fflush(spool.get()) != 0 || fseek(spool.get(), 0, SEEK_SET) != 0) {
    return Status::Error(opt + ": temporary file: " + ErrnoText(errno));
  }
  const Sha1Sum md = digest_sum.Finish();
  // *out is changed only from here on; every earlier error leaves it as it was.
  out->spool_ = std::move(spool);
  out->size_ = n;
  out->digest_ = Hex(md.data(), md.size());
  return Status::OK();
}

// Reading consumes the list, with no way back to its start. A FileList never filled, or moved
// from, has no spool and is simply at its end.
bool FileList::Next(std::string* rel) {
  if (!spool_) return false;
  rel->clear();
  for (;;) {
    // Kept as int so that a 0xff byte in a name is not taken for EOF.
    const int c = getc(spool_.get());
    if (c == EOF) return false;  // every entry ends with NUL
    if (c == '\0') return true;
    rel->push_back(static_cast<char>(c));
  }
}

FileListSource::FileListSource(FileList list, std::string dir, bool followsym, NameRule rule,
                               bool hash, const PathFilter* filter, Shard shard,
                               WalkHooks skipped)
    : rule_(std::move(rule)), filter_(filter), shard_(shard), hooks_(std::move(skipped)) {
  // Started in the body, once the members Run reads are initialised. The thread owns the list and
  // the directory string, so the caller's copies may go away.
  worker_ = std::thread([this, list = std::move(list), dir = std::move(dir), followsym,
                         hash]() mutable { Run(std::move(list), dir, followsym, hash); });
}

// The worker must be stopped here: by the time the base class is destroyed, rule_, filter_ and
// hooks_, which Run uses, are already gone.
FileListSource::~FileListSource() { Stop(); }

void FileListSource::Run(FileList list, const std::string& dir, bool followsym, bool hash) {
  const std::string top = AbsPath(dir);
  int top_err = 0;
  const std::string real_top = RealPath(top, &top_err);
  // The last directory whose real path was checked: lists come grouped by
  // directory, so most files cost no resolution of their own.
  std::string checked_parent;
  Status parent_verdict;
  std::string rel;
  while (list.Next(&rel)) {
    // Shard and filter look at the name alone, so paths they reject cost no system call and are
    // not counted as entries.
    if (!shard_.Holds(rel)) continue;
    if (filter_ != nullptr && !filter_->KeepsPath(rel)) continue;
    entries_.fetch_add(1);
    TreeItem item;
    item.path = top == "/" ? "/" + rel : top + "/" + rel;
    // Sends the item on with its error, so the consumer sees the failure in list order. Like Send,
    // it returns false when the worker should end.
    auto fail = [&](Status why) {
      item.archive = rule_.ArchiveName(item.path);
      LOG_ERRORF("listed %s failed: %s", TermSafe(item.path), why.message());
      item.unusable = std::move(why);
      return items_.Send(std::move(item));
    };
    // Every directory on the way must stay below --dir when links are
    // resolved.
    const size_t slash = item.path.rfind('/');
    const std::string parent = slash == 0 ? "/" : item.path.substr(0, slash);
    // The verdict is remembered, good or bad, until the directory changes: a/1, a/2, b/1 resolve
    // two directories, while a/1, b/1, a/2 resolve three.
    if (parent != checked_parent) {
      checked_parent = parent;
      int e = 0;
      const std::string real = RealPath(parent, &e);
      if (real.empty()) {
        parent_verdict = PathError("stat", parent, e);
      } else if (real_top.empty() || !Below(real, real_top)) {
        parent_verdict = Status::Error(TermSafe(parent) + " leads outside --dir " +
                                       TermSafe(top) + " through a symbolic link");
      } else {
        parent_verdict = Status::OK();
      }
    }
    if (!parent_verdict.ok()) {
      if (!fail(parent_verdict)) return;
      continue;
    }
    struct stat st;
    // lstat shows a link as itself; stat would hide it and make the --followsym choice below
    // impossible.
    if (lstat(item.path.c_str(), &st) != 0) {
      if (!fail(PathError("lstat", item.path, errno))) return;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (!followsym) {
        links_skipped_.fetch_add(1);
        if (hooks_.skipped_link) hooks_.skipped_link(item.path);
        continue;
      }
      // The check above covered only the parent directory; a link as last component can still lead
      // elsewhere, so its target is resolved and checked too.
      int e = 0;
      const std::string real = RealPath(item.path, &e);
      if (real.empty()) {
        if (!fail(PathError("stat", item.path, e))) return;
        continue;
      }
      if (!Below(real, real_top)) {
        if (!fail(Status::Error("a symbolic link to " + TermSafe(real) + ", outside --dir " +
                                TermSafe(top)))) {
          return;
        }
        continue;
      }
      // Refills `st` from the target, so the type, size, time and id taken below describe the file
      // rather than the link.
      if (stat(real.c_str(), &st) != 0) {
        if (!fail(PathError("stat", real, errno))) return;
        continue;
      }
      item.path = real;  // as the walk names a followed link's file
    }
    if (S_ISDIR(st.st_mode)) {
      LOG_INFOF("listed %s skipped: a directory (a list names files)", TermSafe(item.path));
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      LOG_WARNF("listed %s skipped: not a regular file", TermSafe(item.path));
      if (hooks_.skipped_other) hooks_.skipped_other(item.path);
      continue;
    }
    item.size = static_cast<int64_t>(st.st_size);
    item.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    item.id = WalkedId::Of(st, followsym);
    if (hash) {
      StampedHash kept;
      // A file that cannot be hashed is logged and counted in failures_, and no item is sent for
      // it.
      if (Status hst = Etag(item.path, &item.etag, &kept); !hst.ok()) {
        LOG_ERRORF("walk %s failed: %s", item.path, hst.message());
        failures_.fetch_add(1);
        continue;
      }
      // The stamp comes from the hashing itself, so it belongs with the ETag rather than with the
      // earlier lstat.
      item.stamp = kept.stamp;
    }
    item.archive = rule_.ArchiveName(item.path);
    if (!items_.Send(std::move(item))) return;
  }
  items_.Close();
}

WalkHooks DirSource::Hooks(const PathFilter& filter, Shard shard, WalkHooks skipped) {
  WalkHooks h = std::move(skipped);
  // With no filter and no shard, `keep` stays as the caller passed it. The filter is captured by
  // address and must outlive the hooks; the shard is copied.
  if (!filter.empty() || shard.active()) {
    const PathFilter* f = filter.empty() ? nullptr : &filter;
    h.keep = [f, shard](std::string_view rel, bool is_dir) {
      if (f != nullptr && !f->Keeps(rel, is_dir)) return false;
      // A directory passes whatever its own shard, since files below it may belong to this one.
      return is_dir || shard.Holds(rel);
    };
  }
  return h;
}

DirSource::DirSource(const std::string& dir, bool followsym, NameRule rule, bool hash,
                     const PathFilter& filter, Shard shard, FileList* list, WalkHooks skipped,
                     std::function<void()> on_end) {
  // Exactly one of walk_ and list_ is set, and the methods below rely on that. The caller's list
  // is moved from and cannot be read again.
  if (list != nullptr) {
    list_ = std::make_unique<FileListSource>(std::move(*list), dir, followsym, std::move(rule),
                                             hash, filter.empty() ? nullptr : &filter, shard,
                                             std::move(skipped));
  } else {
    walk_ = std::make_unique<LocalSource>(dir, followsym, std::move(rule), hash,
                                          Hooks(filter, shard, std::move(skipped)),
                                          std::move(on_end));
  }
}

bool DirSource::Next(TreeItem* item) { return walk_ ? walk_->Next(item) : list_->Next(item); }
int64_t DirSource::Failures() const { return walk_ ? walk_->Failures() : list_->Failures(); }
int64_t DirSource::LinksSkipped() const {
  return walk_ ? walk_->LinksSkipped() : list_->LinksSkipped();
}
int64_t DirSource::Entries() const { return walk_ ? walk_->Entries() : list_->Entries(); }

}  // namespace ostrel
