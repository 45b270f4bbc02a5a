// Routes and connections to the daemon's fixed peers, and its log folders.
#include <fmt/format.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/check/checks.h"
#include "pkg/net/fd.h"
#include "pkg/net/tcp.h"

namespace check {
namespace {

// The folder a log path's file goes into.
std::string FolderOf(const std::string& path) {
  // An empty path means the temporary folder. "/var/log/x.log" gives "/var/log", and a bare
  // "x.log" has an empty parent and gives ".".
  if (path.empty()) return std::filesystem::temp_directory_path().string();
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

std::string Absolute(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  // lexically_normal works on the text alone: it folds "." and ".." and follows no links. After an
  // error the path is shown as it was given, so a message can still be built.
  return (ec ? path : absolute.lexically_normal()).string();
}

// The user this check runs as, which is to be the daemon's.
std::string UserName() {
  // The effective user is the one that counts when a file is made. An account without a passwd
  // entry, as is common in containers, is shown by number.
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : fmt::format("uid {}", ::geteuid());
}

// A system error's text as it reads inside a sentence.
std::string Lower(int errnum) {
  std::string text = std::strerror(errnum);
  // Only the first letter changes. The cast is needed because tolower is undefined for a negative
  // char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

// Shared by CheckConnect and CheckPbx. The cases with wording of their own come first; whatever
// matches none of them keeps the dial's reason.
std::string DialProblem(const errors::Error& error, std::chrono::milliseconds timeout) {
  // The dial's errors end with the reason: "dial tcp host:port: reason".
  const std::string& text = error.message();
  // Searches from the end for a colon with a blank after it, which the one in host:port lacks:
  // "dial tcp pbx:5038: no route to host" leaves "no route to host". Text without such a colon is
  // kept whole.
  size_t colon = text.rfind(": ");
  std::string reason = colon == std::string::npos ? text : text.substr(colon + 2);
  if (error.number() == ECONNREFUSED) {
    return "nothing accepts connections there (connection refused)";
  }
  // The dial's own deadline; the kernel's ETIMEDOUT keeps its words.
  if (error.code() == errors::Code::kTimeout && error.number() == 0) {
    // Rounds to the nearest second: 1400 ms gives 1, 1500 ms gives 2.
    return fmt::format("no answer to the connection within {} s", (timeout.count() + 500) / 1000);
  }
  if (error.code() == errors::Code::kNotFound) {
    return fmt::format("the host name is not known ({})", reason);
  }
  return reason;
}

// False when the address does not parse or no route is found; CheckPeer then leaves out the
// connection.
bool CheckRoute(Report& report, std::string_view what, const std::string& host, uint16_t port) {
  const std::string line = fmt::format("{} {}:{} routable", what, host, port);
  auto address = netx::ParseAddress(host, port);
  if (!address) {
    report.Fail(line, address.error().message(), "this is a build fault: report it");
    return false;
  }
  // connect() on a datagram socket asks the routing table and sends nothing.
  netx::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // connect is tried only on an open descriptor. A socket that could not be made ends here as
  // well, with errno telling the cause.
  if (!fd ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    report.Fail(
        line, fmt::format("this server has no route there ({})", Lower(errno)),
        fmt::format("give this server an address and route for {} (ip addr, ip route)", host));
    return false;
  }
  // The connect above made the kernel choose a source address for this route, and that is the one
  // shown.
  report.Ok(fmt::format("{} (from {})", line, netx::LocalAddress(fd.get())));
  return true;
}

// Being accepted is enough to pass: nothing is written on the connection.
void CheckConnect(Report& report, std::string_view what, const std::string& host, uint16_t port,
                  std::chrono::milliseconds timeout) {
  const std::string line = fmt::format("{} {}:{} accepts a connection", what, host, port);
  // The dial can be woken early through this object. Nothing here triggers it, so the wait ends by
  // success, failure or the timeout.
  const netx::Wakeup never;
  auto fd = netx::DialTcpWithin(host, std::to_string(port), timeout, never);
  if (!fd) {
    report.Fail(line, DialProblem(fd.error(), timeout),
                fmt::format("check that the {} is up and listens on {}:{}", what, host, port));
    return;
  }
  report.Ok(line + " (closed again)");
}

void CheckPeer(Report& report, std::string_view what, const std::string& host, uint16_t port,
               std::chrono::milliseconds timeout) {
  // The route comes first because it needs no answer from the peer. Without one a connection could
  // not succeed either, so that row is skipped under the same wording CheckConnect uses.
  if (CheckRoute(report, what, host, port)) {
    CheckConnect(report, what, host, port, timeout);
    return;
  }
  report.Skip(fmt::format("{} {}:{} accepts a connection", what, host, port), "no route there");
}

// Tries each path by really making a file in the nearest folder that exists. A path gets one row,
// and a failure goes on to the next path.
void CheckLogFolders(Report& report, const configs::Config& config) {
  const std::pair<const char*, const std::string*> paths[] = {
      {"logInfoPath", &config.LogInfoPath}, {"logErrorPath", &config.LogErrorPath}};
  const std::string user = UserName();
  for (const auto& [key, path] : paths) {
    const std::string folder = FolderOf(*path);
    const std::string line = fmt::format("log folder {} ({}) writable", folder, key);
    // The daemon makes missing folders: what counts is the nearest one that
    // is there.
    std::filesystem::path existing = folder;
    std::error_code ec;
    // With an error_code, exists returns false on an error instead of throwing, so the climb also
    // goes past a folder that cannot be looked into.
    while (!std::filesystem::exists(existing, ec)) {
      std::filesystem::path parent = existing.parent_path();
      // Ends the climb, which would otherwise go on for ever at the root, since that is its own
      // parent. A relative "logs/a" goes to "logs" and then to an empty path, which stands for the
      // current folder.
      if (parent.empty() || parent == existing) {
        existing = parent.empty() ? "." : parent;
        break;
      }
      existing = parent;
    }
    const std::string where = Absolute(existing);
    // Catches a plain file sitting where a folder is needed.
    if (!std::filesystem::is_directory(existing, ec)) {
      report.Fail(line, fmt::format("{} is not a folder", where),
                  fmt::format("point {} into a folder that user {} may write in", key, user));
      continue;
    }
    std::string probe = existing.string() + "/.check-XXXXXX";
    // mkstemp writes the real name over the X characters, so probe must be a writable buffer, and
    // it is what unlink needs afterwards. Making a file also reveals a read-only mount, which
    // permission bits do not show.
    int fd = ::mkstemp(probe.data());
    if (fd < 0) {
      report.Fail(line,
                  fmt::format("user {} may not make a file in {} ({})", user, where, Lower(errno)),
                  fmt::format("let user {} write in {}, or point {} elsewhere (the daemon runs "
                              "as the user this check runs as)",
                              user, where, key));
      continue;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    // A writable folder does not make an old log file writable: one made by root may still refuse
    // this user. An empty path or a file not there yet has nothing to test.
    if (!path->empty() && ::access(path->c_str(), F_OK) == 0 &&
        ::access(path->c_str(), W_OK) != 0) {
      const std::string file = Absolute(*path);
      report.Fail(line, fmt::format("user {} may not write {} ({})", user, file, Lower(errno)),
                  fmt::format("let user {} write {} (the daemon runs as the user this check "
                              "runs as)",
                              user, file));
      continue;
    }
    // The two differ when the climb moved up, that is, when the wanted folder is still missing.
    report.Ok(existing.string() == folder ? line : line + " (made at start-up)");
  }
}

}  // namespace check
