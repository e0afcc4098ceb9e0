// StringWriter: a Writer that keeps everything written to it, for tests that
// read back what the logger or a progress bar wrote. Safe across threads.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/writer.h"

namespace ostrel {

class StringWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    std::lock_guard<std::mutex> l(mu_);
    buf_.append(data);
    return Status::OK();
  }
  std::string str() const {
    std::lock_guard<std::mutex> l(mu_);
    return buf_;
  }
  void clear() {
    std::lock_guard<std::mutex> l(mu_);
    buf_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

}  // namespace ostrel
