/*
 * Builds the ETag command from one option table, which gives the options struct its defaults and
 * the command its flags; the run operation reads that struct back and hashes the file it names.
 */
#include "commands/etag.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/syserror.h"
#include "base/writer.h"
#include "cli/option_table.h"
#include "commands/commands.h"
#include "local/etag.h"
#include "log/logext.h"

namespace ostrel {

// ---- Command record and its options ----

namespace {

// The options of ETag: name, field, default, usage.
const OptionTable<ETagOpts>& ETagTable() {
  // Built on first call and never deleted, so neither the order of static initialization nor of
  // destruction can leave a caller without it.
  static const OptionTable<ETagOpts>& t = *new OptionTable<ETagOpts>{
      {"file", &ETagOpts::et_file, "", "the local file"},
  };
  return t;
}

}  // namespace

ETagOpts::ETagOpts() { SetDefaults(ETagTable(), *this); }

ETagOpts& ETagOptions() { return CommandOptions<ETagOpts>(); }

Command& CmdETag() {
  static Command& c = MakeCommand(
      runETag,
      {"ETag [--file localfile]",
       "calculate etag of local files",
       "\nETag local files.\n\nThe --file specify only one file to calculate\n    "},
      ETagTable(), ETagOptions());
  return c;
}

// ---- Run operation ----

Status runETag(Command&, const std::vector<std::string>&, const Config&) {
  const std::string& file = ETagOptions().et_file;
  if (file.empty()) {
    LOG_ERROR("miss paramter --file");
    return Status::Error("miss paramter --file");
  }
  struct stat sb;
  // Follows symbolic links and succeeds for a directory too, which then goes on to ETag.
  if (::stat(file.c_str(), &sb) != 0) {
    Status st = PathError("stat", file, errno);
    LOG_ERROR("ETag: ", st);
    return st;
  }
  std::string etag;
  Status st = ETag(file, &etag);
  FdWriter out(1);
  if (!st.ok()) {
    (void)out.Write(st.message() + "\n");  // the failure is returned either way
    return st;
  }
  // The write's status is the command's result, so a hash that cannot be written out fails the
  // run.
  return out.Write(etag + "\n");
}

}  // namespace ostrel
