// The hash the service keeps of an archive, and the checks of a transfer
// against it: a downloaded file must have the ETag the service lists as the
// archive's Hash, and an uploaded one the ETag the service answers for what
// it stored, or the two are not the same content.
//
// Thread safety: StoredHash may run on any thread. A DownloadCheck belongs
// to one command run.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/status.h"
#include "config/config.h"

namespace ostrel {

struct GetArchiveListRetMessage;

// One page of the archive listing of `vault`: at most `limit` archives after
// `marker` whose names start with `prefix`. OK with *ret filled, else why
// not: a transport failure, a reply that does not decode, or a failure reply
// (RetCode or HTTP status; a Reply status naming the session). Logs nothing
// but the URL at debug level.
Status FetchListPage(const Config& cfg, const std::string& vault, int64_t limit,
                     const std::string& marker, const std::string& prefix,
                     GetArchiveListRetMessage* ret);

// The Hash the archive listing shows for exactly the archive `archive` of
// `vault`: list requests with the name as Prefix, paging with the marker
// until the name is found or passed (the listing is in byte order of names,
// and with that prefix the name itself comes first). OK with *hash (empty
// when the service keeps none) and, when `size` is given, *size the listed
// Size; otherwise an error saying why: a transport failure, a failure reply,
// a marker that does not move on, or no archive of that name listed.
Status StoredHash(const Config& cfg, const std::string& vault, const std::string& archive,
                  std::string* hash, int64_t* size = nullptr);

// The check of an upload: OK when `stored`, the ETag a reply names for what
// the service stored, is the file's ETag `local`, or when the reply named
// none (empty); otherwise an error naming both.
Status CheckStoredEtag(const std::string& vault, const std::string& archive,
                       const std::string& stored, const std::string& local);

// What a download is checked against once every block is written, and what
// it says about it: the command's (DownloadCheck, or a tree restore's check
// against the listing it walks).
class ArrivalCheck {
 public:
  enum class Verdict {
    kVerified,    // the ETag is the stored hash
    kUnverified,  // no hash to compare with; a "not verified" warning was logged
    kMismatch,    // the ETag differs from the stored hash; nothing logged
  };

  virtual ~ArrivalCheck() = default;
  // The verdict on a download whose bytes have ETag `etag`.
  virtual Verdict Judge(const std::string& etag) const = 0;
  // Logs that what arrived (ETag `etag`) differs and the archive is fetched
  // once more.
  virtual void LogRefetch(const std::string& etag) const = 0;
  // OK when `written`, the bytes the download wrote, is the archive's
  // listed Size (or no listed Size is known); otherwise logs and returns an
  // error naming both and the file `saveas` kept for inspection.
  virtual Status CheckSize(int64_t written, const std::string& saveas) const = 0;
};

// What one download command checks what arrived against. The stored hash is
// looked up once, on a thread of its own started when the check is made, so
// that the listing runs beside the transfer; the first question to the
// check waits for it. A lookup that fails leaves nothing to check against,
// and the download is then reported unverified instead of failed. The
// lookup logs nothing (the URL at debug level).
//
// Thread safety: the methods may be called from any thread.
class DownloadCheck : public ArrivalCheck {
 public:
  // `command` names the command in the messages ("DownloadArchive"). `cfg`
  // must outlive the check.
  DownloadCheck(std::string command, const Config& cfg, std::string vault, std::string archive);
  ~DownloadCheck() override;
  DownloadCheck(const DownloadCheck&) = delete;
  DownloadCheck& operator=(const DownloadCheck&) = delete;

  Verdict Judge(const std::string& etag) const override;
  void LogRefetch(const std::string& etag) const override;
  Status CheckSize(int64_t written, const std::string& saveas) const override;
  // Logs the final mismatch, naming the archive, the stored hash, the ETag
  // `etag` of what arrived and the file `saveas` kept for inspection, and
  // returns it as an error.
  Status Failure(const std::string& etag, const std::string& saveas) const;

 private:
  // What the listing said of the archive.
  struct Listed {
    std::string hash;  // empty: nothing to check against
    int64_t size = -1;  // the listed Size; -1: the listing could not be read
    std::string why_unverified;
  };
  // The lookup's answer, once it is in.
  const Listed& listed() const;

  const std::string command_, vault_, archive_;
  mutable std::mutex mu_;
  mutable std::thread lookup_;  // guarded by mu_; joined once
  Listed listed_;               // written by lookup_, read after it is joined
};

}  // namespace ostrel
