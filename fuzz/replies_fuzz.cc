// Reply decoding over arbitrary bodies: every record either decodes or
// fails with a reason. A body that decodes survives a round trip: encoding
// the record and decoding that again gives the same record. A body nested
// past the depth limit never decodes. The failure text of any body names
// the status and is safe for a terminal.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/term_text.h"
#include "service/replies.h"

namespace {

template <class Record>
void RoundTrip(std::string_view body) {
  Record r;
  ostrel::Status st = ostrel::DecodeReply(body, &r);
  if (!st.ok()) {
    if (st.message().empty()) std::abort();
    return;
  }
  const std::string once = ostrel::ReplyJSON(r);
  Record again;
  if (!ostrel::DecodeReply(once, &again).ok()) std::abort();
  if (ostrel::ReplyJSON(again) != once) std::abort();
}

template <class Record>
void DecodeOnly(std::string_view body) {
  Record r;
  ostrel::Status st = ostrel::DecodeReply(body, &r);
  if (!st.ok() && st.message().empty()) std::abort();
}

// The deepest nesting of arrays and objects in `body`, strings skipped.
int Depth(std::string_view body) {
  int depth = 0, most = 0;
  bool in_string = false, escaped = false;
  for (char c : body) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '[' || c == '{') most = std::max(most, ++depth);
    if (c == ']' || c == '}') --depth;
  }
  return most;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (Depth(body) > ostrel::kMaxReplyDepth) {
    ostrel::GetArchiveListRetMessage r;
    if (ostrel::DecodeReply(body, &r).ok()) std::abort();
  }
  const std::string text = ostrel::ReplyFailureText(502, body);
  if (text.rfind("status 502: ", 0) != 0 || !ostrel::IsTermSafe(text)) std::abort();
  RoundTrip<ostrel::CommonMessage>(body);
  RoundTrip<ostrel::ProxyMessage>(body);
  RoundTrip<ostrel::VaultInfo>(body);
  RoundTrip<ostrel::ArchiveInfo>(body);
  RoundTrip<ostrel::CreateVaultRetMessage>(body);
  RoundTrip<ostrel::DescribeVaultRetMessage>(body);
  RoundTrip<ostrel::MinitRetMessage>(body);
  RoundTrip<ostrel::FinishRetMessage>(body);
  RoundTrip<ostrel::GetArchiveListRetMessage>(body);
  DecodeOnly<ostrel::DeleteVaultRetMessage>(body);
  DecodeOnly<ostrel::ActivateArchiveRetMessage>(body);
  DecodeOnly<ostrel::DeleteArchiveRetMessage>(body);
  DecodeOnly<ostrel::DownloadRetMessage>(body);
  DecodeOnly<ostrel::PutArchiveRetMessage>(body);
  DecodeOnly<ostrel::MultiUploadRetMessage>(body);
  return 0;
}
