// The one rule by which a JSON key names a field of a record, for every
// field table that decodes JSON (the service's replies, the configuration
// file, the resume records): a key equal to a field's name first, else one
// that differs from it only in ASCII case, as Go's encoding/json matches
// keys. A table is any range of rows; `name_of` gives a row's field name.
//
//   const Field* f = FindJsonField(kFields, key, [](const Field& f) { return f.key; });
#pragma once

#include <iterator>
#include <string_view>

#include "base/ascii.h"

namespace ostrel {

// The index of the row `key` names, or -1.
template <typename Rows, typename NameOf>
int JsonFieldIndex(const Rows& rows, std::string_view key, NameOf name_of) {
  int i = 0;
  for (const auto& row : rows) {
    if (std::string_view(name_of(row)) == key) return i;
    ++i;
  }
  i = 0;
  for (const auto& row : rows) {
    if (EqualFold(name_of(row), key)) return i;
    ++i;
  }
  return -1;
}

// The row `key` names, or null.
template <typename Rows, typename NameOf>
auto FindJsonField(const Rows& rows, std::string_view key, NameOf name_of)
    -> decltype(&*std::begin(rows)) {
  const int i = JsonFieldIndex(rows, key, name_of);
  if (i < 0) return nullptr;
  return &*std::next(std::begin(rows), i);
}

}  // namespace ostrel
