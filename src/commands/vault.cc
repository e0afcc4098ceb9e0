#include "commands/vault.h"

#include "commands/commands.h"

namespace ostrel {

// ---- Command records and their options ----

CreateVaultOpts& CreateVaultOptions() {
  static CreateVaultOpts& o = *new CreateVaultOpts;
  return o;
}

Command& CmdCreateVault() {
  static Command& c = []() -> Command& {
    Command& c = *new Command;
    c.Run = create_vault;
    c.UsageLine = "CreateVault [--vault vaultname]";
    c.Short = "create public or private vault";
    c.Long = "\nCreateVault create vault\n\nThe --vault flag specify vault name and must be indicated.\n    ";
    CreateVaultOpts& o = CreateVaultOptions();
    c.Flag.String(&o.cv_vault, "vault", "", "the vault name");
    c.Flag.String(&o.cv_vaulttype, "type", "", "the vault type");
    return c;
  }();
  return c;
}

DeleteVaultOpts& DeleteVaultOptions() {
  static DeleteVaultOpts& o = *new DeleteVaultOpts;
  return o;
}

Command& CmdDeleteVault() {
  static Command& c = []() -> Command& {
    Command& c = *new Command;
    c.Run = delete_vault;
    c.UsageLine = "DeleteVault [--vault vaultname] [options]";
    c.Short = "delete specified vault";
    c.Long = "\nDeleteVault delete specified vault\n\nThe --vault flag specify vaultname deleted.\n\n//The options listed below are optional:\n//    --project_id      string, the id of the project which the vault belongs to\n    ";
    DeleteVaultOpts& o = DeleteVaultOptions();
    c.Flag.String(&o.dv_vault, "vault", "", "the vault name");
    c.Flag.String(&o.dv_project_id, "project_id", "", "the project id");
    return c;
  }();
  return c;
}

DescribeVaultOpts& DescribeVaultOptions() {
  static DescribeVaultOpts& o = *new DescribeVaultOpts;
  return o;
}

Command& CmdDescribeVault() {
  static Command& c = []() -> Command& {
    Command& c = *new Command;
    c.Run = describe_vault;
    c.UsageLine = "DescribeVault [options]";
    c.Short = "Describe vault info according to specified vaultname or list vaults under account";
    c.Long = "\nDescribeVault describe vault info according to specified vaultname or list vaults under account\n\nThe options are listed below:\n    --vault   string, specified vaultname\n    --offset  integer, offset count, omited when specify vault\n    --limit   integer, limit count, default 20, omited when specify vault\n//    --project_id  string, optional, the id of the project which the vault belongs to\n    ";
    DescribeVaultOpts& o = DescribeVaultOptions();
    c.Flag.String(&o.des_vault, "vault", "", "the specified vault name");
    c.Flag.String(&o.des_project_id, "project_id", "", "the proect id");
    c.Flag.Int64(&o.des_offset, "offset", 0, "offset count");
    c.Flag.Int64(&o.des_limit, "limit", 20, "limit count");
    return c;
  }();
  return c;
}

// ---- Run operations ----

Status create_vault(Command& cmd, const std::vector<std::string>& args, const Config& cfg) {
  return NotImplemented(cmd, args, cfg);
}

Status delete_vault(Command& cmd, const std::vector<std::string>& args, const Config& cfg) {
  return NotImplemented(cmd, args, cfg);
}

Status describe_vault(Command& cmd, const std::vector<std::string>& args, const Config& cfg) {
  return NotImplemented(cmd, args, cfg);
}

}  // namespace ostrel
