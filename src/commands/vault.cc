#include "commands/vault.h"

#include <chrono>
#include <utility>

#include "base/goformat.h"
#include "base/json_lines.h"
#include "base/term_text.h"
#include "base/urlencode.h"
#include "cli/option_table.h"
#include "commands/commands.h"
#include "commands/json_output.h"
#include "log/logext.h"
#include "service/http.h"
#include "service/user_agent.h"
#include "service/replies.h"
#include "service/signature.h"

namespace ostrel {

// ---- Command records and their options ----

namespace {

// The options of CreateVault: name, field, default, usage.
const OptionTable<CreateVaultOpts>& CreateVaultTable() {
  static const OptionTable<CreateVaultOpts>& t = *new OptionTable<CreateVaultOpts>{
      {"vault", &CreateVaultOpts::cv_vault, "", "the vault name",
       Required{"CreateVault: must indicate vault name"}},
      {"type", &CreateVaultOpts::cv_vaulttype, "", "the vault type"},
  };
  return t;
}

}  // namespace

CreateVaultOpts::CreateVaultOpts() { SetDefaults(CreateVaultTable(), *this); }

CreateVaultOpts& CreateVaultOptions() { return CommandOptions<CreateVaultOpts>(); }

Command& CmdCreateVault() {
  static Command& c = MakeCommand(
      create_vault,
      {"CreateVault [--vault vaultname]",
       "create public or private vault",
       "\nCreateVault create vault\n\nThe --vault flag specify vault name and must be indicated.\n    "},
      CreateVaultTable(), CreateVaultOptions());
  return c;
}

namespace {

// The options of DeleteVault: name, field, default, usage.
const OptionTable<DeleteVaultOpts>& DeleteVaultTable() {
  static const OptionTable<DeleteVaultOpts>& t = *new OptionTable<DeleteVaultOpts>{
      {"vault", &DeleteVaultOpts::dv_vault, "", "the vault name"},
      {"project_id", &DeleteVaultOpts::dv_project_id, "", "the project id"},
  };
  return t;
}

}  // namespace

DeleteVaultOpts::DeleteVaultOpts() { SetDefaults(DeleteVaultTable(), *this); }

DeleteVaultOpts& DeleteVaultOptions() { return CommandOptions<DeleteVaultOpts>(); }

Command& CmdDeleteVault() {
  static Command& c = MakeCommand(
      delete_vault,
      {"DeleteVault [--vault vaultname] [options]",
       "delete specified vault",
       "\nDeleteVault delete specified vault\n\nThe --vault flag specify vaultname deleted.\n\n//The options listed below are optional:\n//    --project_id      string, the id of the project which the vault belongs to\n    "},
      DeleteVaultTable(), DeleteVaultOptions());
  return c;
}

namespace {

// The options of DescribeVault: name, field, default, usage.
const OptionTable<DescribeVaultOpts>& DescribeVaultTable() {
  static const OptionTable<DescribeVaultOpts>& t = *new OptionTable<DescribeVaultOpts>{
      {"vault", &DescribeVaultOpts::des_vault, "", "the specified vault name"},
      {"project_id", &DescribeVaultOpts::des_project_id, "", "the proect id"},
      {"offset", &DescribeVaultOpts::des_offset, 0, "offset count"},
      {"limit", &DescribeVaultOpts::des_limit, 20, "limit count"},
      {"json", &DescribeVaultOpts::des_json, false, "one JSON object per vault"},
  };
  return t;
}

}  // namespace

DescribeVaultOpts::DescribeVaultOpts() { SetDefaults(DescribeVaultTable(), *this); }

DescribeVaultOpts& DescribeVaultOptions() { return CommandOptions<DescribeVaultOpts>(); }

Command& CmdDescribeVault() {
  static Command& c = MakeCommand(
      describe_vault,
      {"DescribeVault [options]",
       "Describe vault info according to specified vaultname or list vaults under account",
       "\nDescribeVault describe vault info according to specified vaultname or list vaults under account\n\nThe options are listed below:\n    --vault   string, specified vaultname\n    --offset  integer, offset count, omited when specify vault\n    --limit   integer, limit count, default 20, omited when specify vault\n//    --project_id  string, optional, the id of the project which the vault belongs to\n    --json    one JSON object per vault (JSON Lines)\n    "},
      DescribeVaultTable(), DescribeVaultOptions());
  return c;
}

// ---- Run operations ----

namespace {

// Management API parameter names.
const char* const Action = "Action";
const char* const Type = "Type";
const char* const VaultName = "VaultName";
const char* const ProjectId = "ProjectId";
const char* const Offset = "Offset";
const char* const Limit = "Limit";

// Inactivity limit of a management request, while sending and while waiting
// for or reading the reply: the same as the proxy's small requests.
constexpr std::chrono::milliseconds kApiIdleLimit{std::chrono::seconds(300)};

// Sends the signed management GET for `querys` and decodes its reply into
// *ret. `ctx` is the command's context text ("CreateVault: "). Every failure
// is logged here and returned: a status outside 2xx, then a body that does
// not decode; the caller reads the RetCode of a decoded reply.
template <typename Reply>
Status CallApi(const Config& cfg, const std::string& ctx, QueryValues querys, Reply* ret) {
  std::string url;
  if (Status st = GenApiUrl(cfg, querys, &url); !st.ok()) {
    LOG_ERROR(ctx, st);
    return st;
  }
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.ca_file = cfg.CaFile;  // an https api_host is verified as the proxy is
  req.headers.Add("User-Agent", UserAgent());
  // The shared client has no time limits of its own; a management API that
  // stops answering must not hang the command, so the same inactivity limits
  // as the other small requests apply here.
  HttpLimits limits = SharedClient().limits();
  limits.send_idle = kApiIdleLimit;
  limits.reply_idle = kApiIdleLimit;
  req.limits = limits;

  HttpResponse resp;
  if (Status st = SharedClient().Do(req, &resp); !st.ok()) {
    LOG_ERROR(ctx, st);
    return st;
  }
  // A status outside 2xx is a failure whatever the body holds (a gateway's
  // reply has no RetCode, which would read as 0).
  if (resp.status < 200 || resp.status > 299) {
    const std::string text = ReplyFailureText(resp.status, resp.body);
    LOG_ERROR(ctx, text);
    return Status::Reply(resp.status, ctx + text);
  }
  if (Status st = DecodeReply(resp.body, ret); !st.ok()) {
    LOG_ERROR(ctx, st);
    return st;
  }
  return Status::OK();
}

}  // namespace

Status create_vault(Command& cmd, const std::vector<std::string>& args, const Config& cfg) {
  if (!args.empty()) return RejectArgs(cmd, args);
  const CreateVaultOpts& o = CreateVaultOptions();
  const std::string ctx = "CreateVault: ";
  if (Status st = CheckRequired(CreateVaultTable(), o); !st.ok()) {
    LOG_ERROR(st.message());
    return st;
  }
  QueryValues querys{{Action, cmd.Name()}, {Type, o.cv_vaulttype}, {VaultName, o.cv_vault}};
  CreateVaultRetMessage ret;
  if (Status st = CallApi(cfg, ctx, std::move(querys), &ret); !st.ok()) return st;
  if (ret.RetCode != 0) {
    LOG_ERROR(ctx, ret.ErrMsg);
    return Status::Error(ctx + ret.ErrMsg);
  }
  LOG_INFOF("CreateVault Success, vault info:\nVaultName: %s\nVaultId: %s\n", TermSafe(ret.VaultName),
            TermSafe(ret.VaultId));
  return Status::OK();
}

Status delete_vault(Command& cmd, const std::vector<std::string>& args, const Config& cfg) {
  if (!args.empty()) return RejectArgs(cmd, args);
  const DeleteVaultOpts& o = DeleteVaultOptions();
  const std::string ctx = "DeleteVault: ";
  if (o.dv_vault.empty()) {
    LOG_ERROR(ctx, "must specify vault");
    return Status::Error(ctx + "must specify vault");
  }
  QueryValues querys{{Action, cmd.Name()}, {VaultName, o.dv_vault}};
  if (!o.dv_project_id.empty()) querys[ProjectId] = o.dv_project_id;
  DeleteVaultRetMessage ret;
  if (Status st = CallApi(cfg, ctx, std::move(querys), &ret); !st.ok()) return st;
  if (ret.RetCode != 0) {
    LOG_ERROR(ctx, ret.ErrMsg);
    return Status::Error(ctx + ret.ErrMsg);
  }
  LOG_INFOF("DeleteVault: delete vault [%s] success", o.dv_vault);
  return Status::OK();
}

Status describe_vault(Command& cmd, const std::vector<std::string>& args, const Config& cfg) {
  if (!args.empty()) return RejectArgs(cmd, args);
  const DescribeVaultOpts& o = DescribeVaultOptions();
  const int json_fd = o.des_json ? TakeStdoutForJson() : -1;
  const std::string ctx = "DescribeVault: ";
  QueryValues querys{{Action, cmd.Name()}};
  if (!o.des_vault.empty()) {
    querys[VaultName] = o.des_vault;
  } else {
    querys[Offset] = std::to_string(o.des_offset);
    querys[Limit] = std::to_string(o.des_limit);
  }
  if (!o.des_project_id.empty()) querys[ProjectId] = o.des_project_id;
  DescribeVaultRetMessage ret;
  if (Status st = CallApi(cfg, ctx, std::move(querys), &ret); !st.ok()) return st;
  if (ret.RetCode != 0) {
    LOG_ERROR(ctx, ret.ErrMsg, ret.RetCode);
    return Status::Error(ctx + ret.ErrMsg);
  }
  if (o.des_json) {
    JsonLines out(json_fd);
    for (const VaultInfo& v : ret.DataSet) {
      if (Status st = out.Write(VaultJsonLine(v)); !st.ok()) return st;
    }
    return Status::OK();
  }
  // The descriptions are the command's result: --quiet does not hide them.
  for (const VaultInfo& v : ret.DataSet) LogResult(cfg, logext::Caller::Here(), Sprintln(v));
  return Status::OK();
}

}  // namespace ostrel
