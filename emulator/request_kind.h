// The kinds of request the emulator tells apart, for its request log and
// fault injection. The data proxy's kind is decided by method, path and
// query alone (before any check), so a fault or a log entry applies even to a
// request that is then refused.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::emu {

enum class Kind {
  kVaultAction,    // management API: CreateVault, DeleteVault, DescribeVault
  kList,           // POST /?list
  kActivate,       // POST /<archive>?activate
  kDelete,         // DELETE /<archive>
  kDownload,       // GET /<archive> without Range
  kProbe,          // HEAD /<archive>
  kBlockDownload,  // GET /<archive> with Range
  kSinglePut,      // PUT /<archive> without query
  kInit,           // POST /<archive>?uploads
  kPart,           // PUT /<archive>?partNumber=N&uploadId=U
  kFinish,         // POST /<archive>?uploadId=U
  kControl,        // the loopback control endpoint (/_control/...)
  kOther,          // anything else (answered 400)
};

// "vault", "list", "activate", "delete", "download", "probe", "block", "put",
// "init", "part", "finish", "control", "other".
const char* KindName(Kind k);
// The reverse of KindName; false for an unknown name.
bool ParseKind(std::string_view name, Kind* k);

}  // namespace ostrel::emu
