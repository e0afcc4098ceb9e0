// The URL path and query encoders and the Range arithmetic of multipart
// downloads. Encoding never crashes and always decodes back to the input;
// the encoded forms hold only the characters they promise. The block ranges
// of any archive size tile the archive exactly.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/urlencode.h"
#include "emulator/query.h"
#include "fuzz_input.h"
#include "local/etag.h"
#include "transfer/mdownload.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool OnlyPathSafe(const std::string& s) {
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-_.~$&+,/:;=@%").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

bool OnlyQuerySafe(const std::string& s) {
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-_.~+%").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const int64_t a = in.Int64(), b = in.Int64();
  const std::string raw(in.Rest());

  // Path: what goes on the wire decodes to the archive name, and can neither
  // end the path ("?", "#") nor break the request line (blank, CR, LF).
  const std::string path = ostrel::PathEscape(raw);
  Check(OnlyPathSafe(path));
  std::string back;
  Check(ostrel::PathUnescape(path, &back) && back == raw);

  // Query: one value, and a whole query built from the pieces.
  const std::string q = ostrel::QueryEscape(raw);
  Check(OnlyQuerySafe(q));
  Check(ostrel::QueryUnescape(q, &back) && back == raw);
  ostrel::fuzz::Input pieces(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  ostrel::QueryValues values;
  while (!pieces.empty()) {
    std::string name = pieces.Text();
    std::string value = pieces.Text();
    if (!name.empty()) values[name] = value;
  }
  ostrel::QueryValues parsed;
  Check(ostrel::ParseQuery(ostrel::EncodeQuery(values), &parsed) && parsed == values);
  // Arbitrary raw queries (as the emulator reads them) never crash.
  (void)ostrel::ParseQuery(raw, &parsed);
  (void)ostrel::PathUnescape(raw, &back);
  (void)ostrel::QueryUnescape(raw, &back);

  // Ranges: any archive size a service can announce (0 to 2^50 bytes here,
  // a petabyte), and a block number among its blocks.
  const int64_t archive = (a < 0 ? -(a + 1) : a) % (int64_t{1} << 50);
  const int64_t blocks = ostrel::MdownloadBlockCount(archive);
  Check(blocks >= 0 && (blocks - 1) * ostrel::BLKSIZE < archive + (archive == 0));
  if (blocks > 0) {
    const int64_t n = 1 + (b < 0 ? -(b + 1) : b) % blocks;
    int64_t start = 0, end = 0;
    ostrel::BlockByteRange(n, archive, &start, &end);
    Check(start == (n - 1) * ostrel::BLKSIZE);
    Check(start <= end && end < archive);
    Check(end - start + 1 == (n < blocks ? ostrel::BLKSIZE : archive - (blocks - 1) * ostrel::BLKSIZE));
  }
  return 0;
}
