/*
 * Lists, adds and removes the password keys of an encrypted backup repository. One table of option
 * rows gives the defaults, the required-option check and the command's flags, and the run reads
 * the options object those flags were registered with. A run checks its options, lists the
 * repository's keys and opens one with a password, which yields the master key and the id of the
 * key that opened. Each action then builds on these: listing marks that id, adding passes the
 * master key on with a new password, and removal refuses that id.
 */
#include "commands/backup_key.h"

#include <algorithm>

#include "backup/keys.h"
#include "backup/manifest.h"
#include "backup/repo_io.h"
#include "base/goformat.h"
#include "base/term_text.h"
#include "base/writer.h"
#include "cli/option_table.h"
#include "log/logext.h"

namespace ostrel {

namespace {

// Allocated once and never destroyed, so the reference stays valid for code that runs during
// process exit.
const OptionTable<BackupKeyOpts>& BackupKeyTable() {
  static const OptionTable<BackupKeyOpts>& t = *new OptionTable<BackupKeyOpts>{
      {"vault", &BackupKeyOpts::vault, "", "the vault name", Required{"must specify vault"}},
      {"repo", &BackupKeyOpts::repo, kDefaultRepo, "the repository name in the vault"},
      {"add", &BackupKeyOpts::add, false, "add a password"},
      {"remove", &BackupKeyOpts::remove, "", "remove the key of this id"},
      {"list", &BackupKeyOpts::list, false, "list the keys"},
      {"password-file", &BackupKeyOpts::password_file, "",
       "the file holding a password of the repository"},
      {"new-password-file", &BackupKeyOpts::new_password_file, "",
       "the file holding the password --add adds"},
  };
  return t;
}

const char* const kBackupKeyLong =
    "\nBackupKey manage the passwords of an encrypted backup repository: each password has a "
    "key,\nNAME/keys/<id>, holding the repository's master key wrapped with a key derived from "
    "the\npassword (scrypt); a password opens the repository when one key opens with it\n\n"
    "The --vault option specify the vault name\n\n"
    "One of these must be given\n\n"
    "    --list               list the keys: id, time made, host; * marks the one that opened\n"
    "    --add                add a password: its key is made from --new-password-file, else "
    "asked\n                         twice on the terminal\n"
    "    --remove             remove the key of this id; the last key of a repository, and the "
    "one\n                         opened with, are never removed\n\n"
    "The options listed below are optional\n\n"
    "    --repo               the repository name in the vault, default backup\n"
    "    --password-file      the file holding a password of the repository (only its owner "
    "may\n                         read it); else the file OSTREL_PASSWORD_FILE names, else it "
    "is asked\n                         on the terminal\n"
    "    --new-password-file  the file holding the password --add adds (the same rules)\n    ";

// Logs the error and hands it back, so a check can report and return in one statement.
Status Fail(Status st) {
  LOG_ERROR(st.message());
  return st;
}

}  // namespace

// The bool fields have no initializers in the struct, so add and list get their false from the
// table's rows here.
BackupKeyOpts::BackupKeyOpts() { SetDefaults(BackupKeyTable(), *this); }
BackupKeyOpts& BackupKeyOptions() { return CommandOptions<BackupKeyOpts>(); }

Command& CmdBackupKey() {
  static Command& c = MakeCommand(
      runBackupKey,
      {"BackupKey [--vault vaultname] [--add|--remove id|--list] [options]",
       "manage the passwords of an encrypted backup",
       kBackupKeyLong},
      BackupKeyTable(), BackupKeyOptions());
  return c;
}

Status runBackupKey(Command&, const std::vector<std::string>& args, const Config& cfg) {
  const BackupKeyOpts& o = BackupKeyOptions();
  if (!args.empty()) return Fail(UnknownOptions(args));
  if (Status st = CheckRequired(BackupKeyTable(), o); !st.ok()) return Fail(st);
  if (Status st = CheckRepoName(o.repo); !st.ok()) return Fail(st);
  // Exactly one action must be chosen. --add with --list counts 2 and no action counts 0, and both
  // are refused; --remove with an empty id counts as not given.
  const int actions = (o.add ? 1 : 0) + (o.remove.empty() ? 0 : 1) + (o.list ? 1 : 0);
  if (actions != 1) return Fail(Status::Error("BackupKey needs one of --add, --remove ID, --list"));

  std::vector<ListedKey> keys;
  // The keys are listed before the password is read, so a repository without keys is refused
  // without asking for one.
  if (Status st = ListRepoKeys(cfg, o.vault, o.repo, &keys); !st.ok()) return Fail(st);
  if (keys.empty()) {
    return Fail(Status::Error("the repository " + o.repo + " in vault " + o.vault +
                              " has no key: it is not encrypted (Backup --encrypt makes it so)"));
  }
  SecretBytes password;
  if (Status st = ReadPassword(o.password_file, "password for " + o.repo + ": ", false, &password);
      !st.ok()) {
    return Fail(st);
  }
  SecretBytes master;
  std::string opened;
  // On success opened holds the id of the key the password fitted, and master the key that --add
  // needs below.
  if (Status st = OpenRepoKey(cfg, o.vault, o.repo, keys, password, &master, &opened); !st.ok()) {
    return Fail(st);
  }

  if (o.list) {
    std::string out;
    for (const ListedKey& k : keys) {
      std::string text;
      KeyFile kf;
      // A key whose archive cannot be fetched or decoded still gets its line, with ? for both
      // values: they are replaced together, after both steps succeed. One damaged key therefore
      // does not stop the listing.
      std::string created = "?", host = "?";
      if (FetchRepoArchive(cfg, o.vault, k.archive, k.hash, 64 * 1024, &text).ok() &&
          DecodeKeyFile(text, &kf).ok()) {
        created = kf.created;
        host = kf.host;
      }
      out += Sprintf("%s %s  %s  %s\n", k.id == opened ? "*" : " ", TermSafe(k.id),
                     TermSafe(created), TermSafe(host));
    }
    out += Sprintf("%d %s\n", static_cast<int64_t>(keys.size()), keys.size() == 1 ? "key" : "keys");
    return FdWriter(1).Write(out);
  }

  if (o.add) {
    SecretBytes fresh;
    // The new password comes from its own option and not from --password-file, which has already
    // served to open the repository.
    if (Status st = o.new_password_file.empty()
                        ? ReadPassword("", "new password for " + o.repo + ": ", true, &fresh)
                        : ReadPasswordFile(o.new_password_file, &fresh);
        !st.ok()) {
      return Fail(st);
    }
    std::string id;
    // The new key is made from the master key opened above, so data already in the repository
    // stays readable with the old passwords and the new one.
    if (Status st = AddRepoKey(cfg, o.vault, o.repo, master, fresh, &id); !st.ok()) return Fail(st);
    LOG_INFOF("BackupKey: key %s added to %s", id, o.repo);
    return FdWriter(1).Write("added key " + id + "\n");
  }

  // With exactly one action chosen and the other two handled above, o.remove is not empty here.
  // The id must match in full; a leading part of it finds nothing.
  const auto it = std::find_if(keys.begin(), keys.end(),
                               [&](const ListedKey& k) { return k.id == o.remove; });
  if (it == keys.end()) {
    return Fail(Status::Error(Sprintf("no key %q in the repository %s", o.remove, o.repo)));
  }
  // Tested before the opened-key check because a sole key is also the one that opened. The other
  // order would advise using another password when there is none.
  if (keys.size() == 1) {
    return Fail(Status::Error("refused: " + o.remove + " is the last key of " + o.repo +
                              "; without it nothing of the repository could be read"));
  }
  // Keeping the opened key means that a password the user has just shown to work still opens the
  // repository after the removal.
  if (o.remove == opened) {
    return Fail(Status::Error("refused: " + o.remove +
                              " is the key this password opened; remove it with another password"));
  }
  if (Status st = DeleteRepoArchive(cfg, o.vault, it->archive); !st.ok()) return Fail(st);
  LOG_INFOF("BackupKey: key %s removed from %s", o.remove, o.repo);
  return FdWriter(1).Write("removed key " + o.remove + "\n");
}

}  // namespace ostrel
