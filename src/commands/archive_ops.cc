#include "commands/archive_ops.h"

#include "base/term_text.h"
#include "base/goformat.h"
#include "cli/option_table.h"
#include "commands/commands.h"
#include "service/proxy_exchange.h"
#include "log/logext.h"
#include "service/replies.h"

namespace ostrel {

// ---- Command records and their options ----

namespace {

// The options of DeleteArchive: name, field, default, usage.
const OptionTable<DeleteArchiveOpts>& DeleteArchiveTable() {
  static const OptionTable<DeleteArchiveOpts>& t = *new OptionTable<DeleteArchiveOpts>{
      {"vault", &DeleteArchiveOpts::vault, "", "the vault name"},
      {"archive", &DeleteArchiveOpts::archive, "", "the archive name"},
  };
  return t;
}

}  // namespace

DeleteArchiveOpts::DeleteArchiveOpts() { SetDefaults(DeleteArchiveTable(), *this); }

DeleteArchiveOpts& DeleteArchiveOptions() { return CommandOptions<DeleteArchiveOpts>(); }

Command& CmdDeleteArchive() {
  static Command& c = MakeCommand(
      deleteArchive,
      {"DeleteArchive [--vault vaultname] [--archive archivename]",
       "delete one archive in the specified vault",
       "\nDeleteArchive delete one archive in the specified vault\n\nThe --vault flag specify vault name.\n\nThe --archive flag specify archivename.\n    "},
      DeleteArchiveTable(), DeleteArchiveOptions());
  return c;
}

namespace {

// The options of ActivateArchive: name, field, default, usage.
const OptionTable<ActivateArchiveOpts>& ActivateArchiveTable() {
  static const OptionTable<ActivateArchiveOpts>& t = *new OptionTable<ActivateArchiveOpts>{
      {"vault", &ActivateArchiveOpts::vault, "", "the vault name"},
      {"archive", &ActivateArchiveOpts::archive, "", "the archive name"},
  };
  return t;
}

}  // namespace

ActivateArchiveOpts::ActivateArchiveOpts() { SetDefaults(ActivateArchiveTable(), *this); }

ActivateArchiveOpts& ActivateArchiveOptions() { return CommandOptions<ActivateArchiveOpts>(); }

Command& CmdActivateArchive() {
  static Command& c = MakeCommand(
      activateArchive,
      {"ActivateArchive [--vault vaultname] [--archive archivename]",
       "activate an archive within one vault",
       "\nActivateArchive activate an archive within one vault\n\nThe --vault option specify the vaultname\n\nThe --archive option specify the archivename\n    "},
      ActivateArchiveTable(), ActivateArchiveOptions());
  return c;
}

// ---- Run operations ----

namespace {

// ActivateArchive and DeleteArchive are one exchange with different
// constants: one signed request without a body, judged by its status; on
// any other status the reply's reason is read and logged.
struct ArchiveOp {
  const char* missing;      // flag check message
  const char* method;       // request method, also the signed one
  const char* dns_error;    // first operand of a resolve failure
  const char* query;        // "activate" or nullptr: no query at all
  const char* ctx;          // operand before a request failure, or nullptr
  int success_status;       // 200 or 204
  const char* success;      // "activate archive [" / "delete archive ["
  const char* failed;       // "Activate archive [" / "delete archive ["
  const char* reason;       // "activate error reason: " / "delete error reason: "
  const char* sessionid;    // "sessionid: " / "sessionid:"
};

constexpr ArchiveOp kActivate = {
    "activate archive must indicate both vault and archive",
    "POST",
    "DNS resolve error:",
    "activate",
    "ActivateArchive: ",
    200,
    "activate archive [",
    "Activate archive [",
    "activate error reason: ",
    "sessionid: ",
};

constexpr ArchiveOp kDelete = {
    "delete archive must indicate both vault and archive",
    "DELETE",
    "DNS resolve error: ",
    nullptr,
    nullptr,
    204,
    "delete archive [",
    "delete archive [",
    "delete error reason: ",
    "sessionid:",
};

Status RunArchiveOp(const ArchiveOp& op, const std::string& vault, const std::string& archive,
                    const Config& cfg) {
  if (vault.empty() || archive.empty()) {
    LOG_ERROR(op.missing);
    return Status::Error(op.missing);
  }
  ProxyTarget target;
  target.method = op.method;
  target.vault = vault;
  target.archive = archive;
  if (op.query) target.query = {{op.query, ""}};
  HttpResponse resp;
  if (Status st = ProxyExchange(cfg, target, op.dns_error, op.ctx, &resp); !st.ok()) return st;
  if (resp.status == op.success_status) {
    LOG_INFO(op.success, TermSafe(archive), "] success");
    return Status::OK();
  }

  LOG_ERROR(op.failed, TermSafe(archive), "] fail");
  // Whatever the reply says, the archive was not activated (deleted): the
  // run fails, and the reason names the status and what the reply says (its
  // message, or the start of a body that is not one).
  const std::string text = ReplyFailureText(resp.status, resp.body);
  LOG_ERROR(op.reason, text);
  LOG_ERROR(op.sessionid, resp.headers.Get("X-SessionId"));
  return Status::Reply(resp.status, Sprint(op.failed, archive, "] fail: ", text));
}

}  // namespace

Status DeleteOneArchive(const std::string& vault, const std::string& archive, const Config& cfg) {
  return RunArchiveOp(kDelete, vault, archive, cfg);
}

// Positional arguments are ignored by both commands.
Status deleteArchive(Command&, const std::vector<std::string>&, const Config& cfg) {
  const DeleteArchiveOpts& o = DeleteArchiveOptions();
  return RunArchiveOp(kDelete, o.vault, o.archive, cfg);
}

Status activateArchive(Command&, const std::vector<std::string>&, const Config& cfg) {
  const ActivateArchiveOpts& o = ActivateArchiveOptions();
  return RunArchiveOp(kActivate, o.vault, o.archive, cfg);
}

}  // namespace ostrel
