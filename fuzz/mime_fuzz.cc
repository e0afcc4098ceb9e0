// The MIME lookup over arbitrary file names: a type or nothing, never a
// crash; the extension found is a tail of the name.
#include <cstdint>
#include <string>
#include <string_view>

#include "local/mime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  const std::string_view ext = ostrel::FileExtension(name);
  if (ext.size() > name.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
    __builtin_trap();
  const std::string type = ostrel::MimeType(name);
  if (ext.empty() && !type.empty()) __builtin_trap();
  return 0;
}
