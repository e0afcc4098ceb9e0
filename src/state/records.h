// The resume records and their stored form. A record is kept in its store's
// LevelDB database as one compact JSON object whose keys are exactly the
// record's field names, in field order; "Recordkey" holds the key's bytes in
// standard Base64 (padded). Later versions of the tool must keep reading
// these values, so the form is fixed:
//   {"UploadId":"u","Vault":"v","Archive":"a","Etags":["e0",""],"Recordkey":"di..."}
//   {"Vault":"v","Archive":"a","BlockList":[1,0,1],"Recordkey":"di..."}
// An absent list is written as null.
//
// Decoding reads a stored value over a record that already holds values, as
// a lenient JSON reader does: a key matches its field exactly, else without
// regard to ASCII case; an absent key or a null leaves the field as it was
// (a null list becomes absent); a value of the wrong type, a non-integer or
// out-of-range block mark, bad Base64, a non-object, invalid JSON or trailing
// data fail. Unknown keys are ignored.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace ostrel {

// A multipart upload's progress.
struct mputUploadRecord {
  std::string UploadId;  // the service's id of the multipart upload
  std::string Vault;
  std::string Archive;
  // The service's ETag of each part by part number from 0; "" for a part not
  // uploaded yet. std::nullopt is an absent list (stored as null).
  std::optional<std::vector<std::string>> Etags;
  std::string Recordkey;  // the record's own key (bytes)
};

// A multipart download's progress.
struct MDownloadRecord {
  std::string Vault;
  std::string Archive;
  // The download pipeline's per-block finished marks; std::nullopt: absent.
  std::optional<std::vector<int64_t>> BlockList;
  std::string Recordkey;
};

std::string EncodeRecord(const mputUploadRecord& rec);
std::string EncodeRecord(const MDownloadRecord& rec);

// Decodes `json` over *rec (see the header comment); on failure *rec may be
// partly updated and the error carries the decoder's reason.
Status DecodeRecord(std::string_view json, mputUploadRecord* rec);
Status DecodeRecord(std::string_view json, MDownloadRecord* rec);

}  // namespace ostrel
