// Reply decoding over arbitrary bodies: every record either decodes or
// fails with a reason. A body that decodes survives a round trip: encoding
// the record and decoding that again gives the same record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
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
