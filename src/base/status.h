// Status: the error value every operation returns. Absent text means success.
// Cheap to copy on success (no allocation); carries one human-readable text on
// failure, which is what gets logged or printed.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace ostrel {

class Status {
 public:
  Status() = default;  // success
  static Status OK() { return Status(); }
  static Status Error(std::string text) { return Status(std::move(text)); }

  bool ok() const { return !text_.has_value(); }
  // The failure's text; empty on success.
  const std::string& message() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }
  // Go's error %v / %s form.
  std::string String() const { return message(); }

  bool operator==(const Status& o) const { return text_ == o.text_; }

 private:
  explicit Status(std::string text) : text_(std::move(text)) {}
  std::optional<std::string> text_;
};

}  // namespace ostrel
