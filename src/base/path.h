// Lexical path names, as Go's path/filepath cleans and joins them (the
// directory names of the state stores and the walk's names depend on this
// exact form). Nothing here touches the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace ostrel {

// Go's filepath.Clean: doubled separators and "." elements dropped, ".."
// elements after a name taken back ("/.." is "/"; a relative path keeps the
// ".." that climb above its start), no trailing separator; "." for an empty
// result.
std::string CleanPath(std::string_view path);

// Go's filepath.Join: the non-empty elements joined by "/", then cleaned
// ("" when all are empty).
std::string JoinPath(std::initializer_list<std::string_view> elems);

}  // namespace ostrel
