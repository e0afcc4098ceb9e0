// The configuration parser over arbitrary file content: it either loads a
// usable Config or fails with an error; it never crashes or hangs.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One in-memory file, rewritten for every input and opened by path as the
  // tool opens its configuration.
  // A memfd is made 0777; the tool reads only a file nobody else can write.
  static const int fd = [] {
    const int f = memfd_create("config", MFD_CLOEXEC);
    return f >= 0 && fchmod(f, 0600) == 0 ? f : -1;
  }();
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0) std::abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }

  ostrel::Config cfg;
  ostrel::Status st = ostrel::parse_config(path, &cfg);
  if (st.ok()) {
    // What the rest of the tool relies on once a configuration loaded.
    if (cfg.PublicKey.empty() || cfg.PrivateKey.empty() || cfg.ApiHost.empty() ||
        cfg.ProxyHost.empty() || cfg.Port <= 0 || cfg.Threads < 1 || cfg.Threads > 999)
      std::abort();
  } else if (st.message().empty()) {
    std::abort();  // every failure names its reason
  }
  return 0;
}
