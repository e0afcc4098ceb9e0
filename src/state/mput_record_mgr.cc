#include "state/mput_record_mgr.h"

namespace ostrel {

Status mputRecordMgr::RecordMputProcess(std::string_view vault, std::string_view archive,
                                        std::string_view /*filename*/, std::string_view uploadid,
                                        std::string_view etag,
                                        const std::vector<std::string>& etags) {
  mputUploadRecord seed;
  seed.Vault = vault;
  seed.Archive = archive;
  seed.UploadId = uploadid;
  // The caller keeps changing its list: the record takes a copy.
  return Save(etag, std::move(seed), [&etags](mputUploadRecord* rec) { rec->Etags = etags; });
}

}  // namespace ostrel
