// Splitting one fuzzer input into the pieces a target needs. Header-only,
// shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::fuzz {

// Consumes the input from the front: integers, then texts separated by NUL.
class Input {
 public:
  Input(const uint8_t* data, size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  int64_t Int64() {
    int64_t v = 0;
    const size_t n = rest_.size() < sizeof v ? rest_.size() : sizeof v;
    std::memcpy(&v, rest_.data(), n);
    rest_.remove_prefix(n);
    return v;
  }
  // The next NUL-terminated piece (or the rest).
  std::string Text() {
    const size_t nul = rest_.find('\0');
    std::string out(rest_.substr(0, nul));
    rest_.remove_prefix(nul == std::string_view::npos ? rest_.size() : nul + 1);
    return out;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    while (!rest_.empty()) out.push_back(Text());
    return out;
  }
  std::string_view Rest() const { return rest_; }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace ostrel::fuzz
