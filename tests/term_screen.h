// TermScreen: what a terminal shows after a stream of bytes, for tests of
// the status line. A small model of a terminal without line wrap: printable
// bytes overwrite the cell under the cursor and move it right, "\r" goes to
// the start of the line, "\n" goes one line down (same column, as a
// terminal's LF), "\x1b[K" erases from the cursor to the end of the line.
// Any other control byte or escape sequence counts as unexpected.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::testing {

class TermScreen {
 public:
  void Feed(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c == '\r') {
        col_ = 0;
      } else if (c == '\n') {
        ++row_;
        if (row_ == lines_.size()) lines_.emplace_back();
      } else if (c == '\x1b') {
        if (bytes.substr(i, 3) == "\x1b[K") {
          std::string& line = lines_[row_];
          if (line.size() > col_) line.resize(col_);
          i += 2;
        } else {
          ++unexpected_;
        }
      } else if (static_cast<unsigned char>(c) < 0x20) {
        ++unexpected_;
      } else {
        std::string& line = lines_[row_];
        if (line.size() <= col_) line.resize(col_ + 1, ' ');
        line[col_++] = c;
      }
    }
  }

  // Every line shown, the cursor's last line only when it holds something;
  // trailing blanks dropped.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (std::string line : lines_) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out.push_back(line);
    }
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }

  // Control bytes and escape sequences the model does not know.
  int unexpected() const { return unexpected_; }

 private:
  std::vector<std::string> lines_{std::string()};
  size_t row_ = 0;
  size_t col_ = 0;
  int unexpected_ = 0;
};

}  // namespace ostrel::testing
