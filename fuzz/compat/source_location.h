// clang 14 with libstdc++ 12 lacks std::source_location (the library needs
// __builtin_source_location, which came with clang 15). The fuzz build
// force-includes this header: it supplies the two members the logger uses,
// from the builtins clang 14 has. The tool's own build (gcc) never sees it.
#pragma once

#include <source_location>

#if !defined(__cpp_lib_source_location) && defined(__clang__)
#include <cstdint>
namespace std {
struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           uint_least32_t line = __builtin_LINE()) noexcept {
    source_location l;
    l.file_ = file;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return 0; }
  constexpr const char* function_name() const noexcept { return ""; }

 private:
  const char* file_ = "";
  uint_least32_t line_ = 0;
};
}  // namespace std
#endif
