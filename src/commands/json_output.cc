#include "commands/json_output.h"

#include <memory>

#include "base/json_lines.h"
#include "base/writer.h"
#include "log/logext.h"

namespace ostrel {

nlohmann::ordered_json ArchiveJson(const ArchiveInfo& a) {
  nlohmann::ordered_json j;
  j["vault_name"] = a.VaultName;
  j["key"] = a.ArchiveName;
  j["hash"] = a.Hash;
  j["mime_type"] = a.MimeType;
  j["size"] = a.Size;
  j["created"] = a.CreateTime;
  j["created_rfc3339"] = Rfc3339(a.CreateTime);
  j["modified"] = a.ModifyTime;
  j["modified_rfc3339"] = Rfc3339(a.ModifyTime);
  return j;
}

nlohmann::ordered_json VaultJson(const VaultInfo& v) {
  nlohmann::ordered_json j;
  j["vault_name"] = v.VaultName;
  j["vault_id"] = v.VaultId;
  j["created"] = v.CreateTime;
  j["created_rfc3339"] = Rfc3339(v.CreateTime);
  j["modified"] = v.ModifyTime;
  j["modified_rfc3339"] = Rfc3339(v.ModifyTime);
  return j;
}

nlohmann::ordered_json NextMarkerJson(const std::string& marker) {
  nlohmann::ordered_json j;
  j["next_marker"] = marker;
  return j;
}

void LogResult(const Config& cfg, const logext::Caller& caller, const std::string& line) {
  if (!cfg.Quiet) {
    if (logext::Std().Enabled(logext::LevelInfo)) logext::Std().Output("", logext::LevelInfo, caller, line);
    return;
  }
  logext::Logger out(std::make_shared<FdWriter>(1), "", logext::FlagStd);
  out.SetOutputLevel(logext::LevelInfo);
  out.Output("", logext::LevelInfo, caller, line);
}

void LogToStderr() { logext::Std().SetOutput(std::make_shared<FdWriter>(2)); }

}  // namespace ostrel
