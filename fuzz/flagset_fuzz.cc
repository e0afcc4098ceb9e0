// The option parser over arbitrary argument lists (NUL-separated): it parses
// or fails with one of its messages; it never crashes, and what it leaves as
// positional arguments is a tail of what it was given.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/writer.h"
#include "cli/flagset.h"
#include "fuzz_input.h"

namespace {

class NullWriter : public ostrel::Writer {
 public:
  ostrel::Status Write(std::string_view) override { return ostrel::Status::OK(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const std::vector<std::string> args = in.Texts();

  std::string vault, archive;
  bool resume = true, auth = false;
  int64_t threads = 5, limit = 0;
  ostrel::FlagSet set;
  set.Output = std::make_shared<NullWriter>();
  int usages = 0;
  set.Usage = [&usages] { ++usages; };
  set.String(&vault, "vault", "", "the vault name");
  set.String(&archive, "archive", "", "the archive name");
  set.Bool(&resume, "resume", true, "resume");
  set.Bool(&auth, "auth", false, "auth");
  set.Int64(&threads, "threads", 5, "threads");
  set.Int64(&limit, "limit", 0, "limit");

  ostrel::Status st = set.Parse(args);
  const std::vector<std::string>& left = set.Args();
  if (left.size() > args.size()) std::abort();
  for (size_t i = 0; i < left.size(); ++i) {
    if (left[left.size() - 1 - i] != args[args.size() - 1 - i]) std::abort();
  }
  if (!st.ok() && usages == 0) std::abort();  // every failure shows the usage

  // The integer syntax on its own: a value it accepts prints back to a
  // value it accepts again, the same.
  for (const std::string& a : args) {
    int64_t v = 0;
    std::string err;
    if (ostrel::ParseFlagInt(a, &v, &err)) {
      int64_t again = 0;
      if (!ostrel::ParseFlagInt(std::to_string(v), &again, &err) || again != v) std::abort();
    } else if (err != "parse error" && err != "value out of range") {
      std::abort();
    }
    bool b = false;
    (void)ostrel::ParseFlagBool(a, &b);
  }
  return 0;
}
