// Status: the error value every operation returns, in LevelDB's manner: OK,
// or a failure with a human-readable text (what gets logged or printed) and a
// kind that callers branch on instead of comparing texts.
//
// Kinds of failure:
//   local      something on this side failed (a file, the configuration,
//              signing, a reply that cannot be used): Local(), or its older
//              name Error()
//   not found  what was asked for does not exist (a resume record)
//   no reply   a request got no usable reply: a transport failure, a stall,
//              a body of the wrong length
//   reply      the service answered with an unexpected HTTP status, kept in
//              http_status()
//   busy       another run holds what the operation needs (an archive lock);
//              a later attempt may get it
//   unsendable a request that can never be made as it stands (a line break
//              in a header or the Host, no address to connect to, libcurl
//              missing): nothing was sent, and another attempt would fail
//              the same way
//
// Cheap to copy on success (no allocation).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace ostrel {

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  static Status OK() { return Status(); }
  static Status Local(std::string text) { return Status(kLocal, std::move(text)); }
  static Status Error(std::string text) { return Local(std::move(text)); }
  static Status NotFound(std::string text) { return Status(kNotFound, std::move(text)); }
  static Status NoReply(std::string text) { return Status(kNoReply, std::move(text)); }
  static Status Reply(int http_status, std::string text) {
    Status s(kReply, std::move(text));
    s.http_status_ = http_status;
    return s;
  }
  static Status Busy(std::string text) { return Status(kBusy, std::move(text)); }
  static Status Unsendable(std::string text) { return Status(kUnsendable, std::move(text)); }

  bool ok() const { return !text_.has_value(); }
  bool IsNotFound() const { return code_ == kNotFound; }
  bool IsNoReply() const { return code_ == kNoReply; }
  bool IsReply() const { return code_ == kReply; }
  bool IsBusy() const { return code_ == kBusy; }
  bool IsUnsendable() const { return code_ == kUnsendable; }
  bool IsLocal() const { return code_ == kLocal; }
  // The HTTP status of an unexpected reply; 0 for every other kind.
  int http_status() const { return http_status_; }

  // The failure's text; empty on success.
  const std::string& message() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }
  // Go's error %v / %s form.
  std::string String() const { return message(); }

  bool operator==(const Status& o) const {
    return code_ == o.code_ && http_status_ == o.http_status_ && text_ == o.text_;
  }

 private:
  enum Code : uint8_t { kOk, kLocal, kNotFound, kNoReply, kReply, kBusy, kUnsendable };
  Status(Code code, std::string text) : code_(code), text_(std::move(text)) {}

  Code code_ = kOk;
  int http_status_ = 0;
  std::optional<std::string> text_;
};

}  // namespace ostrel
