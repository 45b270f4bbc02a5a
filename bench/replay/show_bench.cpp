// `stcreplay show` end to end on a capture of about 1 GB (made by
// stcreplay_read_bench): the listing written to a file, the wall time and
// the peak resident memory of the process. Goals: 300 MB/s or more, and
// under 256 MiB whatever the capture's size.
//   stcreplay_show_bench [--size-mb=N] [--capture=FILE]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Runs argv with its standard output to `out`; its exit status, and its
// peak RSS in KiB.
int Run(const char* const argv[], const std::string& out, long& max_rss_kib) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(127);
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return -1;
  max_rss_kib = usage.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string size = "1000", capture;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--size-mb=")) size = a.substr(10);
    if (a.starts_with("--capture=")) capture = a.substr(10);
  }
  char dir[] = "/tmp/stcreplay-show-bench.XXXXXX";
  if (!::mkdtemp(dir)) return 2;
  const std::string listing = std::string(dir) + "/listing.txt";
  const bool made = capture.empty();
  long rss = 0;
  if (made) {
    capture = std::string(dir) + "/capture.pcap";
    const std::string keep = "--keep=" + capture, mb = "--size-mb=" + size;
    const char* const make[] = {READ_BENCH_PATH, mb.c_str(), keep.c_str(), nullptr};
    if (Run(make, "/dev/null", rss) != 0) {
      std::fprintf(stderr, "the capture could not be made\n");
      return 2;
    }
  }
  struct stat st {};
  ::stat(capture.c_str(), &st);
  const char* const show[] = {STCREPLAY_PATH, "show", capture.c_str(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  const int status = Run(show, listing, rss);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct stat out {};
  ::stat(listing.c_str(), &out);
  const double mb = static_cast<double>(st.st_size) / 1e6;
  std::printf("stcreplay show: %.1f MB capture, %.1f MB listing, exit status %d\n", mb,
              static_cast<double>(out.st_size) / 1e6, status);
  std::printf("time %.2f s: %.0f MB/s (goal 300 MB/s: %s)\n", seconds, mb / seconds,
              mb / seconds >= 300 ? "met" : "NOT met");
  std::printf("peak RSS %.1f MiB (goal under 256 MiB: %s)\n", rss / 1024.0,
              rss < 256 * 1024 ? "met" : "NOT met");
  ::unlink(listing.c_str());
  if (made) ::unlink(capture.c_str());
  ::rmdir(dir);
  return status == 0 ? 0 : 1;
}
