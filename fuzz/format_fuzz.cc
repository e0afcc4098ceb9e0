// FormatArchiveList over arbitrary templates and archive fields: the user's
// template is interpreted by our own formatter, so no template may crash it,
// read out of bounds or hang it.
#include <cstdint>
#include <string>

#include "commands/archive_format.h"
#include "fuzz_input.h"
#include "service/replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  ostrel::ArchiveInfo a;
  a.Size = in.Int64();
  a.CreateTime = in.Int64();
  a.ModifyTime = in.Int64();
  a.VaultName = in.Text();
  a.ArchiveName = in.Text();
  a.MimeType = in.Text();
  a.Hash = in.Text();
  const std::string format(in.Rest());
  const std::string out = ostrel::FormatArchiveList(format, a);
  if (format.empty() && !out.empty()) __builtin_trap();
  return 0;
}
