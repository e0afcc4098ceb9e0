#include "commands/version.h"

#include "base/writer.h"
#include "commands/commands.h"

namespace ostrel {

// ---- Command record ----

Command& CmdVersion() {
  static Command& c = MakeCommand(
      runVersion,
      {"version",
       "print ostrelmgr version",
       "\nVersion print the ostrelmgr version, as reported by runtime\n    "});
  return c;
}

// ---- Run operation ----

namespace {

// The platform names of the build, in the runtime's terms.
#if defined(__linux__)
constexpr const char* kOS = "linux";
#elif defined(__APPLE__)
constexpr const char* kOS = "darwin";
#elif defined(__FreeBSD__)
constexpr const char* kOS = "freebsd";
#else
constexpr const char* kOS = "unknown";
#endif

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#elif defined(__arm__)
constexpr const char* kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr const char* kArch = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
// __powerpc64__ is defined for both byte orders; a big-endian build falls through to "unknown".
constexpr const char* kArch = "ppc64le";
#elif defined(__s390x__)
constexpr const char* kArch = "s390x";
#else
constexpr const char* kArch = "unknown";
#endif

}  // namespace

std::string VersionLine() {
  // The leading std::string makes every + a string concatenation; two bare const char* operands
  // would not compile.
  return std::string("ostrelmgr version ") + kToolVersion + " " + kOS + "/" + kArch + "\n";
}

Status runVersion(Command& cmd, const std::vector<std::string>& args, const Config&) {
  if (!args.empty()) {
    // A stray word is a mistake on the command line, not a version request.
    cmd.Usage();
    return Status::Error("version: unexpected arguments");
  }
  // The write's status is the command's result, so a reported output failure fails the run.
  return FdWriter(1).Write(VersionLine());
}

}  // namespace ostrel
