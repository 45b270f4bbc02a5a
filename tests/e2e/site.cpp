/*
 * Gives the end-to-end tests their site: it starts the daemons, the simulated PBX and the stcsim
 * process, and watches them from outside through their output and /proc. SiteConfig and StartPbx
 * draw on the same constants and TLS directory, so a daemon given that configuration finds the
 * simulated PBX with a matching login. A Daemon writes its configuration when it is built and runs
 * only after Start; a StcSim runs as soon as it is built. Waiting is done by polling against a
 * deadline, so a condition that is not met ends as a return value and not as a hang.
 */
#include "tests/e2e/site.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/mariadb_server.h"

namespace e2e {

std::string GatewayPath() {
  return E2E_GATEWAY_PATH;
}
std::string BridgewatchPath() {
  return E2E_BRIDGEWATCH_PATH;
}
std::string StcsimPath() {
  return E2E_STCSIM_PATH;
}

bool InPrivateNetns() {
  // getenv gives null when the variable is unset, and a string_view must not be built from null.
  const char* v = std::getenv("IN_PRIVATE_NETNS");
  return v != nullptr && std::string_view(v) == "1";
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is tested before the clock, so even a zero timeout gets one try. A slow
    // condition is not cut short and can overrun the deadline.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

size_t Occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  // Matches do not overlap, as the search resumes behind each one: "aa" occurs once in "aaa" and
  // twice in "aaaa". The needle must not be empty, or the position would never advance.
  for (size_t at = text.find(needle); at != text.npos; at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

namespace {

// The columns read from a /proc/.../net/tcp table: the far end as the
// kernel prints it (the address as the hex of its 32-bit value in host
// order, a colon, the port in hex), the state in hex, the socket's inode.
struct TcpRow {
  std::string remote, state, inode;
};

std::vector<TcpRow> TcpRows(const std::filesystem::path& table) {
  std::vector<TcpRow> rows;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, queues, timer, retransmits, uid, timeout;
    TcpRow row;
    // Splitting at white space works because the kernel joins each pair of queue sizes, and the
    // timer with its expiry, by a colon into one word.
    fields >> slot >> local >> row.remote >> row.state >> queues >> timer >> retransmits >> uid >>
        timeout >> row.inode;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

bool TcpSocketTo(const std::string& ip, uint16_t port, int state) {
  in_addr addr{};
  if (::inet_pton(AF_INET, ip.c_str(), &addr) != 1) return false;
  const std::string remote = fmt::format("{:08X}:{:04X}", addr.s_addr, port);
  const std::string st = fmt::format("{:02X}", state);
  for (const TcpRow& row : TcpRows("/proc/net/tcp")) {
    if (row.remote == remote && row.state == st) return true;
  }
  return false;
}

size_t TcpConnectionsOf(pid_t pid, uint16_t remote_port) {
  namespace fs = std::filesystem;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  const std::string port = fmt::format(":{:04X}", remote_port);
  const std::string established = fmt::format("{:02X}", kTcpEstablished);
  std::vector<std::string> sockets;  // "socket:[inode]", as the descriptors read
  // This table lists the sockets of the process's whole network namespace, not just its own. The
  // inodes found here are therefore matched against the process's descriptors below.
  for (const TcpRow& row : TcpRows(proc / "net" / "tcp")) {
    if (row.remote.ends_with(port) && row.state == established) {
      sockets.push_back("socket:[" + row.inode + "]");
    }
  }
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // A descriptor may be closed between the listing and this read. The target is then empty and
    // matches nothing, and the increment resets ec, so the loop goes on.
    const std::string target = fs::read_symlink(it->path(), ec).string();
    n += std::find(sockets.begin(), sockets.end(), target) != sockets.end();
  }
  return n;
}

std::string ToString(const Resources& r) {
  return std::to_string(r.threads) + " threads, " + std::to_string(r.fds) + " descriptors";
}

std::optional<Resources> ResourcesOf(pid_t pid) {
  namespace fs = std::filesystem;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  Resources r;
  for (auto it = fs::directory_iterator(proc / "task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++r.threads;
  }
  // An error here means the directory could not be read to its end, for instance because the
  // process is gone. A partial count is dropped rather than returned.
  if (ec) return std::nullopt;
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++r.fds;
  }
  if (ec) return std::nullopt;
  return r;
}

size_t RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The line reads like "VmRSS:    5120 kB": stoul skips the blanks after the six characters cut
    // off and stops at the unit, giving 5120. A process without such a line yields 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

namespace {

// Readings until `accept` holds for one reading and the counts stay the
// same for `quiet`.
Resources SettleWhere(pid_t pid, const std::function<bool(const Resources&)>& accept,
                      std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  Resources last{};
  auto since = Clock::now();
  for (;;) {
    // A process that cannot be read counts as zero threads and descriptors, so one that has ended
    // can itself settle at zero.
    Resources now = ResourcesOf(pid).value_or(Resources{});
    if (!(now == last)) {
      // Each change restarts the quiet period: with 500 ms asked for, a descriptor opened after
      // 480 ms costs another full 500 ms.
      last = now;
      since = Clock::now();
    } else if (accept(now) && Clock::now() - since >= quiet) {
      return now;
    }
    // On timeout the latest reading is returned although it never settled or was not accepted, so
    // a caller after particular counts must still compare the result.
    if (Clock::now() >= deadline) return last;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

Resources Settled(pid_t pid, std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
  return SettleWhere(
      pid, [](const Resources&) { return true; }, quiet, timeout);
}

Resources SettleTo(pid_t pid, const Resources& want, std::chrono::milliseconds quiet,
                   std::chrono::milliseconds timeout) {
  return SettleWhere(
      pid, [&](const Resources& r) { return r == want; }, quiet, timeout);
}

#ifdef E2E_AMI_TLS
// The PBX link over TLS: certificates made once for the run by openssl.
const std::string& TlsDir() {
  // Both statics are set up once, on the first call, and dir has to come first because the script
  // writes into its path.
  static const testenv::TempDir dir;
  static const bool made = [] {
    return std::system(("sh " E2E_MAKE_CERTS " " + dir.path()).c_str()) == 0;
  }();
  if (!made) std::abort();
  return dir.path();
}

std::string AmiTlsKeys() {
  return "asteriskAMITLS: true\nasteriskAMICAFile: " + TlsDir() +
         "/ca.pem\nasteriskAMIServerName: pbx.test\n";
}

void ServeTls(pbxsim::Options& options) {
  options.tls_cert = TlsDir() + "/server.pem";
  options.tls_key = TlsDir() + "/server.key";
}
#else
std::string AmiTlsKeys() {
  return "";
}
void ServeTls(pbxsim::Options&) {}
#endif

std::string SiteConfig() {
  using testsupport::MariaDbServer;
  // Every entry ends with a newline, so a test can append further keys directly. The log paths are
  // relative and land in the directory the daemon is started in.
  return std::string("asteriskAMIHost: 127.0.0.1\n") +
         "asteriskAMIPort: " + std::to_string(kAmiPort) + "\n" + "asteriskAMIUser: " + kAmiUser +
         "\n" + "asteriskAMISecret: " + kAmiSecret + "\n" + "mysqlDBHost: " + MariaDbServer::kHost +
         "\n" + "mysqlDBUser: " + MariaDbServer::kUser + "\n" +
         "mysqlDBSecret: " + MariaDbServer::kPassword + "\n" +
         "mysqlDBName: " + MariaDbServer::kDatabase + "\n" +
         "logInfoPath: logs/info.log\n"
         "logErrorPath: logs/error.log\n"
         "loglevel: info\n" +
         AmiTlsKeys();
}

Daemon::Daemon(std::string program, std::string config) : program_(std::move(program)) {
  dir_.Write("configs/config.yaml", config);
}

Daemon::~Daemon() = default;

void Daemon::Start(bool stdout_unread) {
  testproc::Options options;
  options.argv = {program_};
  // The configuration and log paths are relative, so running in its own directory keeps each
  // Daemon's files apart from another's. The methods that use the process need this call first.
  options.cwd = dir_.path();
  options.stdout_unread = stdout_unread;
  process_ = std::make_unique<testproc::ChildProcess>(options);
}

bool Daemon::WaitStdout(std::string_view needle, size_t times,
                        std::chrono::milliseconds timeout) const {
  // The count covers all output so far, not just what arrives during the wait. To wait for a new
  // line, pass the earlier count plus one.
  return WaitUntil([&] { return CountStdout(needle) >= times; }, timeout);
}

bool Daemon::WaitStderr(std::string_view needle, size_t times,
                        std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return CountStderr(needle) >= times; }, timeout);
}

std::optional<int> Daemon::Terminate(std::chrono::milliseconds timeout) {
  // Once reaped, its PID may belong to someone else.
  if (process_->Running()) process_->Signal(SIGTERM);
  // An empty result means the process outlived the timeout; it is not killed here.
  auto status = process_->Wait(timeout);
  if (status) {
    // The readers lag behind the exit: wait for the ends of both streams
    // (a needle that never comes returns there).
    constexpr std::string_view kNever("\0end", 4);
    process_->WaitForStdout(kNever, 5s);
    process_->WaitForStderr(kNever, 5s);
  }
  return status;
}

StcSim::StcSim(Role role, std::vector<std::string> extra_args) : role_(role) {
  std::vector<std::string> argv{StcsimPath()};
  if (role == Role::kConsole) {
    argv.push_back("--console");
  } else {
    argv.insert(argv.end(), {"--listen", "192.168.17.14:6090"});
  }
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  testproc::Options options;
  options.argv = std::move(argv);
  process_ = std::make_unique<testproc::ChildProcess>(options);
}

StcSim::~StcSim() = default;

bool StcSim::Ready(std::chrono::milliseconds timeout) const {
  return process_->WaitForStdout("listening ", timeout);
}

void StcSim::Type(std::string_view line) {
  process_->WriteStdin(std::string(line) + "\n");
}

bool StcSim::WaitOutput(std::string_view needle, size_t times,
                        std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Count(needle) >= times; }, timeout);
}

bool StcSim::Quit(std::chrono::milliseconds timeout) {
  Type(role_ == Role::kConsole ? "!quit" : "quit");
  // True means only that the process ended in time, whatever its exit status.
  return process_->Wait(timeout).has_value();
}

std::string EventText(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string text;
  // Headers keep the order given and a name may repeat. No blank line is added after the last one.
  for (const auto& [name, value] : headers) text += name + ": " + value + "\n";
  return text;
}

std::unique_ptr<pbxsim::Server> StartPbx() {
  pbxsim::Options options;
  options.port = kAmiPort;
  options.username = kAmiUser;
  options.secret = kAmiSecret;
  // The TLS files must be in the options before the server is built from them.
  ServeTls(options);
  auto pbx = std::make_unique<pbxsim::Server>(options);
  if (!pbx->Start()) return nullptr;
  return pbx;
}

}  // namespace e2e
