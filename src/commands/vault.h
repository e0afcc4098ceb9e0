// Vault commands on the management API: CreateVault, DeleteVault, DescribeVault.
//
// Each command's options write into a struct of its own, filled by the
// option parser before the run operation is called (main thread only).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "cli/command.h"
#include "config/config.h"

namespace ostrel {

// The options of CreateVault.
struct CreateVaultOpts {
  CreateVaultOpts();  // the defaults of the command's option table
  std::string cv_vault;  // --vault
  std::string cv_vaulttype;  // --type
};
CreateVaultOpts& CreateVaultOptions();
Status create_vault(Command& cmd, const std::vector<std::string>& args, const Config& cfg);

// The options of DeleteVault.
struct DeleteVaultOpts {
  DeleteVaultOpts();  // the defaults of the command's option table
  std::string dv_vault;  // --vault
  std::string dv_project_id;  // --project_id
};
DeleteVaultOpts& DeleteVaultOptions();
Status delete_vault(Command& cmd, const std::vector<std::string>& args, const Config& cfg);

// The options of DescribeVault.
struct DescribeVaultOpts {
  DescribeVaultOpts();  // the defaults of the command's option table
  std::string des_vault;  // --vault
  std::string des_project_id;  // --project_id
  int64_t des_offset;  // --offset
  int64_t des_limit;  // --limit
  bool des_json;  // --json: JSON Lines on standard output
};
DescribeVaultOpts& DescribeVaultOptions();
Status describe_vault(Command& cmd, const std::vector<std::string>& args, const Config& cfg);

}  // namespace ostrel
