// The management API: signed GET requests naming an Action.
//
//   CreateVault    VaultName (Type is accepted and ignored)
//   DeleteVault    VaultName (ProjectId ignored); refused while archives remain
//   DescribeVault  VaultName, or Offset and Limit for a page of all vaults
//
// Replies are CommonMessage records: RetCode 0 on success; on failure an
// HTTP-like code (400 bad parameter, 403 signature, 404 no such vault, 409
// vault exists or not empty) in both RetCode and the HTTP status, with the
// reason in Message.
#pragma once

#include <httplib.h>

#include "emulator/service_state.h"

namespace ostrel::emu {

void ServeManagement(ServiceState& state, const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader* reader);

}  // namespace ostrel::emu
