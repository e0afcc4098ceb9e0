/*
 * Translates between Kind values and the short names used for them, through one table that both
 * functions search from the top.
 */
#include "emulator/request_kind.h"

#include <iterator>

namespace ostrel::emu {
namespace {

struct KindNameEntry {
  Kind kind;
  const char* name;
};

// A new Kind needs a row here: without one KindName answers "other" for it and ParseKind cannot
// yield it.
constexpr KindNameEntry kKindNames[] = {
    {Kind::kVaultAction, "vault"}, {Kind::kList, "list"},
    {Kind::kActivate, "activate"}, {Kind::kDelete, "delete"},
    {Kind::kDownload, "download"}, {Kind::kProbe, "probe"},
    {Kind::kBlockDownload, "block"}, {Kind::kSinglePut, "put"},
    {Kind::kInit, "init"},         {Kind::kPart, "part"},
    {Kind::kFinish, "finish"},     {Kind::kControl, "control"},
    {Kind::kOther, "other"},
};

}  // namespace

const char* KindName(Kind k) {
  for (const auto& e : kKindNames) {
    if (e.kind == k) return e.name;
  }
  return "other";
}

bool ParseKind(std::string_view name, Kind* k) {
  for (const auto& e : kKindNames) {
    if (name == e.name) {
      *k = e.kind;
      return true;
    }
  }
  return false;
}

}  // namespace ostrel::emu
