#include "service/proxy_exchange.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/writer.h"
#include "log/logext.h"
#include "string_writer.h"

namespace ostrel {
namespace {

// A loopback port nobody listens on: bound, then closed.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A request that cannot be sent is returned as no reply and logged as the
// caller asks: after its text, the error alone, or not at all.
TEST(ProxyExchange, ASendFailureIsLoggedWithTheCallersText) {
  Config cfg;
  cfg.PublicKey = "pub";
  cfg.PrivateKey = "priv";
  cfg.ProxyHost = "127.0.0.1:" + std::to_string(ClosedPort());
  cfg.IndicatedHost = "v.example.com";
  ProxyTarget target;
  target.method = "GET";
  target.vault = "v";
  target.archive = "a";
  struct Case {
    const char* send_error;
    std::string logged_start;  // "": nothing logged
  };
  const std::vector<Case> cases = {
      {"DownloadArchive: ", "[ERROR]DownloadArchive:  "},
      {"", "[ERROR]"},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<StringWriter>();
    logext::Std().SetOutput(log);
    logext::Std().SetFlags(logext::FlagLevel);
    logext::Std().SetOutputLevel(logext::LevelInfo);
    ProxyCall call;
    call.send_error = c.send_error;
    call.limits = HttpLimits{std::chrono::seconds(5), std::chrono::seconds(5),
                             std::chrono::seconds(5)};
    HttpResponse resp;
    const Status st = ProxyExchange(cfg, target, call, &resp);
    logext::Std().SetFlags(logext::FlagStd);
    logext::Std().SetOutput(std::make_shared<FdWriter>(2));
    EXPECT_TRUE(st.IsNoReply()) << st.message();
    if (c.logged_start.empty()) {
      EXPECT_EQ(log->str(), "");
    } else {
      EXPECT_EQ(log->str(), c.logged_start + st.message() + "\n");
    }
  }
}

}  // namespace
}  // namespace ostrel
