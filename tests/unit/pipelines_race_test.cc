// The transfer pipelines run in this process against a small fake proxy on
// loopback, so that the ThreadSanitizer build of the unit tests watches
// every thread they start: the directory runs with their token pool and
// result collector, the multipart upload pipeline (workers, collector, exit
// counter, error watcher) with its record store, the sync workers with the
// sync index, and the multipart download pipeline. Some requests fail with
// 503, so the error paths and the retries run too. The end-to-end tests
// check the wire forms and messages; here the point is the threads, and that
// the bytes arrive whole.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/urlencode.h"
#include "base/writer.h"
#include "cli/command.h"
#include "commands/commands.h"
#include "commands/mdownload.h"
#include "commands/sync.h"
#include "commands/upload.h"
#include "config/config.h"
#include "emulator/query.h"
#include "local/etag.h"
#include "log/logext.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// A fake data proxy: multipart init/part/finish, single PUT, HEAD and ranged
// GET, over HTTP/1.1 keep-alive, one thread per connection. Blocks of 64 KiB
// for uploads, so that small files have many. The part requests and block
// downloads whose running number is in `fail` answer 503.
class FakeProxy {
 public:
  // The set arguments hold running numbers of requests, counted from 1 over the proxy's whole
  // life. Once the constructor returns, clients may connect even if the acceptor thread has not
  // run yet, since the listening socket queues them.
  explicit FakeProxy(std::set<int> fail_parts, std::set<int> fail_blocks)
      : fail_parts_(std::move(fail_parts)), fail_blocks_(std::move(fail_blocks)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroing leaves sin_port at 0, so the kernel picks a free port and tests running side by side
    // do not collide; getsockname then reads back which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(lfd_, 128), 0);
    acceptor_ = std::thread([this] { Accept(); });
  }
  // The order matters. stop_ is set before the shutdown wakes accept4, so the acceptor sees it and
  // leaves its loop. Joining the acceptor next means that no connection or worker can be added
  // while the lists are taken over.
  ~FakeProxy() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    ::close(lfd_);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Shutdown wakes a worker blocked in recv but leaves the descriptor open, because each
      // worker closes its own in Close().
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
      workers.swap(workers_);
    }
    // Joined without mu_: a worker needs that lock in Handle() and Close(), so joining while
    // holding it would deadlock.
    for (std::thread& t : workers) t.join();
  }
  int port() const { return port_; }

  void Put(const std::string& archive, std::string bytes) {
    std::lock_guard<std::mutex> l(mu_);
    archives_[archive] = std::move(bytes);
  }
  std::string Get(const std::string& archive) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = archives_.find(archive);
    return it == archives_.end() ? "<none>" : it->second;
  }
  int failed() const { return failed_.load(); }
  // Called with the running number of each part request before it is
  // answered (set before any request).
  std::function<void(int)> before_part;
  bool Has(const std::string& archive) {
    std::lock_guard<std::mutex> l(mu_);
    return archives_.count(archive) != 0;
  }

 private:
  // With head set, the body still determines Content-Length but is not sent.
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool head = false;
  };

  void Accept() {
    while (!stop_) {
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> l(mu_);
      // Checked again under the lock, since the destructor may have begun while accept4 was
      // returning; such a connection is closed and gets no worker.
      if (stop_) {
        ::close(fd);
        break;
      }
      // The descriptor is listed before its worker starts, and Close() waits for the same lock, so
      // a connection that ends at once is still found and removed.
      conns_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Appends whatever one recv yields, which may be part of a request or run into the next one.
  // False means the peer closed or the read failed; callers treat both as the end of the
  // connection.
  static bool ReadSome(int fd, std::string* buf) {
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf->append(tmp, static_cast<size_t>(n));
    return true;
  }

  // Compares names without case and returns the first match with its leading spaces removed, or an
  // empty string when the header is absent.
  static std::string HeaderOf(const std::string& head, const std::string& name) {
    std::istringstream in(head);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string k = line.substr(0, colon);
      bool same = k.size() == name.size();
      for (size_t i = 0; same && i < k.size(); ++i)
        same = std::tolower(static_cast<unsigned char>(k[i])) ==
               std::tolower(static_cast<unsigned char>(name[i]));
      if (!same) continue;
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
    return "";
  }

  // Serves requests one after another until the peer closes or a send fails. Bytes read beyond the
  // current request stay in buf, so the next round starts with them.
  void Serve(int fd) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadSome(fd, &buf)) return Close(fd);
      }
      // The head keeps the line end of its last header; the erase below also drops the blank line,
      // leaving buf at the first byte of the body.
      const std::string head = buf.substr(0, end + 2);
      buf.erase(0, end + 4);
      // Without the header atoll gets an empty string and yields 0, so the request is taken to
      // have no body.
      const size_t length = static_cast<size_t>(std::atoll(HeaderOf(head, "Content-Length").c_str()));
      while (buf.size() < length) {
        if (!ReadSome(fd, &buf)) return Close(fd);
      }
      const std::string body = buf.substr(0, length);
      buf.erase(0, length);

      std::istringstream first(head);
      std::string method, target;
      first >> method >> target;
      // Handle() returns a reply of its own and releases mu_ before anything is sent, so a slow
      // client does not hold up the other connections.
      Reply r = Handle(method, target, HeaderOf(head, "Range"), body);
      std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " +
                        std::to_string(r.body.size()) + "\r\nX-SessionId: s\r\n";
      for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
      out += "\r\n";
      if (!r.head) out += r.body;
      size_t sent = 0;
      while (sent < out.size()) {
        // send may take less than it was given, hence the loop. MSG_NOSIGNAL turns a vanished
        // client into an error return; otherwise SIGPIPE could end the whole test process.
        ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return Close(fd);
        sent += static_cast<size_t>(n);
      }
    }
  }
  // Closing and unlisting share one lock. The kernel may hand the same number to a new connection
  // right after the close, and Accept() must not list it until the old entry is gone.
  void Close(int fd) {
    std::lock_guard<std::mutex> l(mu_);
    ::close(fd);
    conns_.erase(std::remove(conns_.begin(), conns_.end(), fd), conns_.end());
  }

  Reply Handle(const std::string& method, const std::string& target, const std::string& range,
               const std::string& body) {
    const size_t q = target.find('?');
    std::string archive;
    EXPECT_TRUE(PathUnescape(target.substr(1, q == std::string::npos ? std::string::npos : q - 1),
                             &archive));
    QueryValues query;
    if (q != std::string::npos) {
      EXPECT_TRUE(ParseQuery(target.substr(q + 1), &query));
    }
    Reply r;
    std::lock_guard<std::mutex> l(mu_);
    if (method == "POST" && query.count("uploads")) {
      const std::string id = "u" + std::to_string(++uploads_);
      parts_[id].clear();
      r.body = R"({"RetCode":0,"UploadId":")" + id + R"(","BlkSize":65536,"Vault":"v"})";
    } else if (method == "PUT" && query.count("partNumber")) {
      if (before_part) before_part(part_requests_ + 1);
      if (fail_parts_.count(++part_requests_)) return Fail();
      parts_[query["uploadId"]][std::stoll(query["partNumber"])] = body;
      r.headers.push_back({"Etag", "\"e" + std::to_string(body.size()) + "\""});
    } else if (method == "POST" && query.count("uploadId")) {
      std::string whole;
      for (const auto& [n, bytes] : parts_[query["uploadId"]]) whole += bytes;
      archives_[archive] = whole;
      // What the service answers: the stored content's ETag (the tool's own
      // hasher; hashing is checked elsewhere).
      EtagHasher etag;
      etag.Update(whole);
      r.headers.push_back({"Etag", "\"" + etag.Finish() + "\""});
      r.body = R"({"RetCode":0,"Vault":"v","Archive":")" + archive + R"(","ArchiveSize":)" +
               std::to_string(whole.size()) + "}";
    } else if (method == "PUT") {
      archives_[archive] = body;
    } else if (method == "HEAD" || method == "GET") {
      auto it = archives_.find(archive);
      if (it == archives_.end()) {
        r.status = 404;
        r.body = R"({"RetCode":404,"ErrMsg":"no such archive"})";
        return r;
      }
      r.head = method == "HEAD";
      r.body = it->second;
      long long from = 0, to = 0;
      if (!range.empty() && std::sscanf(range.c_str(), "bytes=%lld-%lld", &from, &to) == 2) {
        if (fail_blocks_.count(++block_requests_)) return Fail();
        r.status = 206;
        r.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                  std::to_string(to) + "/" +
                                                  std::to_string(it->second.size())});
        r.body = it->second.substr(static_cast<size_t>(from), static_cast<size_t>(to - from + 1));
      }
    } else {
      r.status = 400;
    }
    return r;
  }
  Reply Fail() {
    failed_.fetch_add(1);
    Reply r;
    r.status = 503;
    r.body = R"({"RetCode":503,"ErrMsg":"busy"})";
    return r;
  }

  const std::set<int> fail_parts_, fail_blocks_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> failed_{0};
  std::thread acceptor_;
  std::mutex mu_;  // guards everything below
  std::vector<std::thread> workers_;
  std::vector<int> conns_;
  std::map<std::string, std::string> archives_;
  // Upload id to part number to bytes; a part sent twice replaces its earlier copy.
  std::map<std::string, std::map<int64_t, std::string>> parts_;
  int uploads_ = 0, part_requests_ = 0, block_requests_ = 0;
};

class NullWriter : public Writer {
 public:
  Status Write(std::string_view) override { return Status::OK(); }
};

// Gives each test a fresh directory and points HOME inside it, so that what a command keeps under
// HOME is removed with the rest in TearDown.
class PipelinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-pipe-XXXXXX";
    // mkdtemp fills in the name in place. A fatal failure here keeps the test body from running
    // with an empty root_.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    fs::create_directories(root_ + "/home");
    // Every line is still built and written under the logger's lock, at
    // debug level, from every thread; only the bytes go nowhere.
    logext::Std().SetOutput(std::make_shared<NullWriter>());
    logext::Std().SetOutputLevel(1);
  }
  void TearDown() override {
    logext::Std().SetOutputLevel(2);
    fs::remove_all(root_);
  }

  // Only the proxy address leads to the fake; ApiHost names another loopback port.
  Config ConfigFor(const FakeProxy& p) {
    Config c;
    c.PublicKey = "pub";
    c.PrivateKey = "priv";
    c.ApiHost = "127.0.0.1:1";
    c.ProxyHost = "127.0.0.1:" + std::to_string(p.port());
    c.IndicatedHost = "v.fake";
    c.Port = p.port();
    c.Threads = 3;
    c.LogLevel = 1;
    return c;
  }

  // Files of sizes around the 64 KiB block of the fake, in two directories.
  std::map<std::string, std::string> MakeTree(const std::string& dir, int files) {
    std::map<std::string, std::string> out;
    for (int i = 0; i < files; ++i) {
      // File 0 is empty and file i has i full blocks plus a short one: file 1 is 65536 + 7919 =
      // 73455 bytes in two blocks, file 8 is 524288 + 63352 = 587640 bytes in nine.
      const size_t size = static_cast<size_t>(i * 65536 + (i * 7919) % 65536);
      std::string bytes(size, '\0');
      for (size_t b = 0; b < size; ++b) bytes[b] = static_cast<char>((b * 31 + i) & 0xff);
      // The number makes each file name unique across both directories, so the tests can look up a
      // prefixed archive by its file name alone.
      const std::string path = dir + "/d" + std::to_string(i % 2) + "/f" + std::to_string(i);
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream(path, std::ios::binary) << bytes;
      out[path] = bytes;
    }
    return out;
  }

  // A parse failure is recorded but does not stop the run; the command's own status goes back to
  // the caller, which asserts on it.
  static Status RunCommand(Command& cmd, const std::vector<std::string>& args, const Config& cfg) {
    EXPECT_TRUE(cmd.Flag.Parse(args).ok());
    return cmd.Run(cmd, cmd.Flag.Args(), cfg);
  }

  std::string root_;
};

TEST_F(PipelinesTest, DirectoryMputUnderFailuresThenSyncOfTheSameTree) {
  // Declared before the commands run and destroyed after they return, so the proxy outlives its
  // clients.
  FakeProxy proxy({2, 9, 10, 31}, {});
  const Config cfg = ConfigFor(proxy);
  const std::string dir = root_ + "/tree";
  const auto files = MakeTree(dir, 9);

  ASSERT_TRUE(RunCommand(CmdMputArchive(),
                         {"--vault", "v", "--dir", dir, "--threads", "4", "--dbinterval", "-1"},
                         cfg)
                  .ok());
  EXPECT_GE(proxy.failed(), 1);
  // Without a prefix the archive is named by the file's full path. The comparison sits inside
  // EXPECT_TRUE so that a mismatch prints the path and not hundreds of kilobytes.
  for (const auto& [path, bytes] : files) EXPECT_TRUE(proxy.Get(path) == bytes) << path;

  // Sync of the same tree under a prefix: its own index and store, every
  // file sent again under its new name, then nothing on a second run.
  ASSERT_TRUE(RunCommand(CmdSyncDir(), {"--vault", "v", "--dir", dir, "--prefix", "s/", "--threads", "3"},
                         cfg)
                  .ok());
  for (const auto& [path, bytes] : files) {
    EXPECT_TRUE(proxy.Get("s/" + fs::path(path).filename().string()) == bytes) << path;
  }
  ASSERT_TRUE(RunCommand(CmdSyncDir(), {"--vault", "v", "--dir", dir, "--prefix", "s/", "--threads", "3"},
                         cfg)
                  .ok());
}

TEST_F(PipelinesTest, DirectoryPutAndMultipartDownloadUnderFailures) {
  FakeProxy proxy({}, {2, 5});
  const Config cfg = ConfigFor(proxy);
  const std::string dir = root_ + "/tree";
  const auto files = MakeTree(dir, 6);
  ASSERT_TRUE(RunCommand(CmdPutArchive(), {"--vault", "v", "--dir", dir, "--prefix", "p/"}, cfg).ok());
  for (const auto& [path, bytes] : files) {
    EXPECT_TRUE(proxy.Get("p/" + fs::path(path).filename().string()) == bytes) << path;
  }

  // Three blocks of 4 MiB and a short one, fetched by four workers.
  std::string big(3 * 4194304 + 12345, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
  // Stored directly, so this archive costs no upload request and the download starts from known
  // bytes.
  proxy.Put("big", big);
  const std::string saveas = root_ + "/big.out";
  ASSERT_TRUE(RunCommand(CmdMDownloadArchive(),
                         {"--vault", "v", "--archive", "big", "--saveas", saveas, "--threads", "4",
                          "--dbinterval", "-1"},
                         cfg)
                  .ok());
  // Exactly two, whatever the thread timing: four blocks make four first requests, the second is
  // refused, its retry makes a fifth request, which is refused too, and a sixth completes the
  // file.
  EXPECT_EQ(proxy.failed(), 2);
  std::ifstream in(saveas, std::ios::binary);
  // The extra parentheses keep this from being read as a function declaration; the stream buffer
  // iterators keep whitespace bytes that formatted reading would skip.
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == big);
}

// A file rewritten in place while its 64 KiB blocks go out (blocks that are
// not whole ETag blocks: the sent digests are checked against the file read
// again) is not finished: no archive, the command fails.
TEST_F(PipelinesTest, MputOfAFileChangedMidwayIsNotFinished) {
  FakeProxy proxy({}, {});
  const Config cfg = ConfigFor(proxy);
  const std::string f = root_ + "/f.bin";
  std::string bytes(10 * 65536 + 5, 'a');
  std::ofstream(f, std::ios::binary) << bytes;
  proxy.before_part = [&f](int n) {
    if (n != 3) return;
    std::fstream out(f, std::ios::binary | std::ios::in | std::ios::out);
    out << std::string(10 * 65536 + 5, 'b');
  };
  const Status st = RunCommand(CmdMputArchive(),
                               {"--vault", "v", "--file", f, "--archive", "a", "--threads", "2"}, cfg);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("changed while it was sent"), std::string::npos) << st.message();
  EXPECT_FALSE(proxy.Has("a"));
}

}  // namespace
}  // namespace ostrel
