/*
 * Runs a mariadbd child process in a temporary folder and queries it as root over its Unix socket.
 * Start prepares the data folder, forks the server and returns once a root login works; Stop and
 * Kill signal it and wait for its exit. These steps share pid_, which is positive while there is a
 * child to reap and goes back to -1 once waitpid has collected it. Sql opens a new connection for
 * each call, and Scalar and Reseed go through it, so session variables and temporary tables do not
 * carry over between calls.
 */
#include "tests/support/mariadb_server.h"

#include <fcntl.h>
#include <mysql.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// The error text in WaitReady spells this out as 60 s, so change the two together.
constexpr int kStartTimeoutMs = 60'000;
constexpr int kStopTimeoutMs = 60'000;

std::string ScriptPath() {
  return SourceDir() + "/scripts/mariadb-test-server.sh";
}
std::string CnfPath() {
  return SourceDir() + "/tests/support/mariadb-test.cnf";
}

// Runs a command and returns its standard output.
errors::Result<std::string> Capture(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return errors::Fail(errors::Error::FromErrno("popen", command, errno));
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
  // release() hands the pipe over so that it is closed once, here, where the status can be read.
  // It is a raw wait status: exit code 1 shows as 256.
  int status = pclose(pipe.release());
  if (status != 0) return errors::Fail(command + " failed with status " + std::to_string(status));
  return out;
}

std::string ServerBinary() {
  for (const char* candidate : {"/usr/sbin/mariadbd", "/usr/bin/mariadbd"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return "mariadbd";
}

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;

// Root over the socket: unix_socket authentication of the OS user root.
errors::Result<MysqlPtr> ConnectRoot(const std::string& socket, bool quiet_timeout = false) {
  static std::once_flag once;
  // mysql_library_init is not thread-safe, and mysql_init would otherwise call it implicitly, so
  // the first connections of several threads must not race here.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  MysqlPtr m(mysql_init(nullptr));
  if (!m) return errors::Fail("mysql_init: out of memory");
  // In seconds. The short limit lets WaitReady get back to checking the child when a starting
  // server accepts but does not answer.
  unsigned timeout = quiet_timeout ? 2 : 10;
  mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &timeout);
  // CLIENT_MULTI_STATEMENTS lets Sql send several statements in one query, which Reseed relies on.
  // The database must already exist in the copied data, or the login fails.
  if (!mysql_real_connect(m.get(), "localhost", "root", nullptr, MariaDbServer::kDatabase, 0,
                          socket.c_str(), CLIENT_MULTI_STATEMENTS)) {
    return errors::Fail(std::string("connect as root: ") + mysql_error(m.get()));
  }
  return m;
}

}  // namespace

bool InPrivateNetns() {
  const char* v = std::getenv("IN_PRIVATE_NETNS");
  return v != nullptr && std::string_view(v) == "1";
}

std::string SourceDir() {
  // An empty SOURCE_DIR counts as unset.
  if (const char* env = std::getenv("SOURCE_DIR"); env != nullptr && *env != '\0') return env;
  return TESTSUPPORT_SOURCE_DIR;
}

std::string MariaDbServer::DaemonDsn(std::string_view password) {
  return std::string(kUser) + ":" + std::string(password) + "@tcp(" + kHost + ":3306)/" +
         kDatabase + "?charset=utf8";
}

MariaDbServer::MariaDbServer(std::string bind_address) : bind_address_(std::move(bind_address)) {
  std::string pattern = (fs::temp_directory_path() / "mariadb-test-XXXXXX").string();
  // mkdtemp writes the real name over the X's in pattern. On failure dir_ stays empty, which Start
  // reports, as a constructor has no status to return.
  if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
}

MariaDbServer::~MariaDbServer() {
  // The server must be gone before its folder is removed, or it could still write files there.
  if (running()) (void)Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

errors::Status MariaDbServer::CopyTemplate() {
  auto out = Capture("bash '" + ScriptPath() + "' template");
  if (!out) return errors::Fail(out.error());
  std::string tpl = *out;
  while (!tpl.empty() && (tpl.back() == '\n' || tpl.back() == '\r')) tpl.pop_back();
  // The template's path is the last line the script prints; earlier lines are progress output and
  // are dropped. "making\n/x/tpl\n" gives "/x/tpl".
  if (auto nl = tpl.rfind('\n'); nl != std::string::npos) tpl = tpl.substr(nl + 1);
  std::error_code ec;
  fs::copy(tpl + "/data", dir_ + "/data", fs::copy_options::recursive, ec);
  if (ec) return errors::Fail("copy template " + tpl + ": " + ec.message());
  return {};
}

errors::Status MariaDbServer::Start() {
  if (dir_.empty()) return errors::Fail("no folder for the server");
  if (running()) return {};
  if (!InPrivateNetns()) {
    return errors::Fail("the test server listens on port 3306: run inside scripts/in-netns.sh");
  }
  if (!fs::exists(dir_ + "/data")) {
    if (auto s = CopyTemplate(); !s) return s;
  }
  // Temporary tables go to a folder of this server's own: in the shared
  // /tmp one went missing under a query while many servers ran at once.
  std::error_code ec;
  fs::create_directories(dir_ + "/tmp", ec);
  if (ec) return errors::Fail("create " + dir_ + "/tmp: " + ec.message());
  // --defaults-file has to stay the first option, as the server accepts it only there.
  std::vector<std::string> args = {ServerBinary(),
                                   "--defaults-file=" + CnfPath(),
                                   "--datadir=" + dir_ + "/data",
                                   "--tmpdir=" + dir_ + "/tmp",
                                   "--socket=" + socket(),
                                   "--pid-file=" + dir_ + "/mariadbd.pid",
                                   "--log-error=" + dir_ + "/error.log"};
  if (bind_address_ != kHost) args.push_back("--bind-address=" + bind_address_);
  // mariadbd refuses to run as root unless told to by name.
  if (geteuid() == 0) args.push_back("--user=root");
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change from here until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string out_path = dir_ + "/mariadbd.out";

  // Arguments and paths are built before the fork because the child of a threaded process should
  // not allocate. The parent-death signal set below follows the forking thread, so call Start from
  // a thread that outlives the server.
  pid_t pid = fork();
  if (pid < 0) return errors::Fail(errors::Error::FromErrno("fork", "", errno));
  if (pid == 0) {
    // The server must not outlive a test that crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    // execv returns only on failure. _exit then skips the exit handlers and unflushed output
    // inherited from the test, and WaitReady sees the child end.
    execv(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;
  if (auto s = WaitReady(); !s) {
    (void)Kill();
    return s;
  }
  return {};
}

errors::Status MariaDbServer::WaitReady() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    // A server that dies early is reported at once instead of after the full timeout. Clearing
    // pid_ keeps a later Kill from signalling a reused process number.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return errors::Fail("mariadbd exited during start; see " + dir_ + "/error.log");
    }
    // The socket file can appear before the server takes logins, so only a successful login counts
    // as ready.
    if (fs::exists(socket()) && ConnectRoot(socket(), true)) return {};
    // The server offers no readiness notice to wait on; poll gently.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return errors::Fail("mariadbd did not answer within 60 s");
}

errors::Status MariaDbServer::WaitExit(int timeout_ms) {
  // A pidfd turns readable when the process exits, which gives a wait with a time limit and no
  // signal handler.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    poll(&p, 1, timeout_ms);
    close(pidfd);
  }
  int status;
  // After the poll, WNOHANG gives the pid if the child has exited and 0 if time ran out; pid_ then
  // stays set, so Stop can go on to Kill. Without a pidfd this call blocks until the exit.
  pid_t r = waitpid(pid_, &status, pidfd >= 0 ? WNOHANG : 0);
  if (r == pid_) {
    pid_ = -1;
    return {};
  }
  return errors::Fail("mariadbd did not exit in time");
}

errors::Status MariaDbServer::Stop() {
  if (!running()) return {};
  kill(pid_, SIGTERM);
  if (auto s = WaitExit(kStopTimeoutMs); s) return s;
  return Kill();
}

errors::Status MariaDbServer::Kill() {
  if (!running()) return {};
  kill(pid_, SIGKILL);
  return WaitExit(kStopTimeoutMs);
}

errors::Status MariaDbServer::Restart() {
  // A server that is still there would hold the port and the data folder, so nothing is started
  // after a failed stop.
  if (auto s = Stop(); !s) return s;
  return Start();
}

errors::Result<std::vector<MariaDbServer::Row>> MariaDbServer::Sql(
    std::string_view statements) const {
  auto conn = ConnectRoot(socket());
  if (!conn) return errors::Fail(conn.error());
  MYSQL* m = conn->get();
  if (mysql_real_query(m, statements.data(), statements.size()) != 0) {
    return errors::Fail(std::string(mysql_error(m)));
  }
  std::vector<Row> rows;
  for (;;) {
    // No result set means one of two things: a statement such as INSERT that has none, with a
    // field count of 0, or a failed read, with a count above 0. The first leaves rows alone, so
    // "SELECT 1; INSERT ..." still returns the row of the SELECT.
    if (MYSQL_RES* res = mysql_store_result(m); res != nullptr) {
      rows.clear();
      unsigned n = mysql_num_fields(res);
      while (MYSQL_ROW r = mysql_fetch_row(res)) {
        // The lengths keep values that contain zero bytes whole.
        unsigned long* len = mysql_fetch_lengths(res);
        Row row;
        for (unsigned i = 0; i < n; ++i) {
          row.push_back(r[i] ? std::string(r[i], len[i]) : std::string("NULL"));
        }
        rows.push_back(std::move(row));
      }
      mysql_free_result(res);
    } else if (mysql_field_count(m) != 0) {
      return errors::Fail(std::string(mysql_error(m)));
    }
    // 0 means another result follows, -1 that there are no more, and above 0 that a later
    // statement failed. Errors after the first statement show up only here, so the loop has to run
    // to the end.
    int next = mysql_next_result(m);
    if (next > 0) return errors::Fail(std::string(mysql_error(m)));
    if (next < 0) break;
  }
  return rows;
}

errors::Result<std::string> MariaDbServer::Scalar(std::string_view query) const {
  auto rows = Sql(query);
  if (!rows) return errors::Fail(rows.error());
  // An SQL NULL passes this check and comes back as the text "NULL".
  if (rows->empty() || rows->front().empty()) return errors::Fail("no row");
  return rows->front().front();
}

errors::Status MariaDbServer::Reseed() const {
  std::FILE* f = std::fopen((SourceDir() + "/tests/support/t_extension.sql").c_str(), "r");
  if (f == nullptr) return errors::Fail(errors::Error::FromErrno("open", "t_extension.sql", errno));
  std::string sql;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) sql.append(buf.data(), n);
  std::fclose(f);
  auto r = Sql(sql);
  if (!r) return errors::Fail(r.error());
  return {};
}

}  // namespace testsupport
