#pragma once
// Outside servers that tests start on loopback (dovecot, radicale, sshd, websockify, ...): a child
// process that ends with the object, bounded polling, a port test, and a folder with a test CA and
// a server certificate made at run time. Test code only.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velk::testkit {

// Polls until `ready` holds or `limit` passes, with one last look at the end.
inline bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

// Whether `pid` has ended: gone, or ended and not yet collected by its parent (a zombie still
// answers kill(pid, 0), and an orphan's new parent collects it when it next looks).
inline bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size()) return true;
  const char state = stat[name_end + 2];
  return state == 'Z' || state == 'X';
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Starts argv[0] (looked up on this process's PATH, as posix_spawnp does) with `envp`, standard
// input from the null device and standard output and error appended to `out` and `err`. A program
// started from the main thread gets SIGKILL when the test binary ends, however it ends (a crash, a
// cut at its limit): it dies with its parent. (The signal follows the starting thread, so programs
// started from other threads go without it; the test runner still ends them with the binary.)
// Answers the process id, or -errno when the program could not start.
inline pid_t start_bound(char* const argv[], char* const envp[], const std::filesystem::path& out,
                         const std::filesystem::path& err) {
  const bool main_thread = ::gettid() == ::getpid();
  const pid_t parent = ::getpid();
  int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int err_fd = out == err ? out_fd : ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int report[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {in_fd, out_fd, err_fd == out_fd ? -1 : err_fd, report[0], report[1]})
      if (fd >= 0) ::close(fd);
  };
  if (in_fd < 0 || out_fd < 0 || err_fd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    close_all();
    return -e;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (main_thread && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
      int e = errno;
      [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execvpe(argv[0], argv, envp);
    int e = errno;
    [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  if (pid < 0) {
    const int e = errno;
    close_all();
    return -e;
  }
  ::close(report[1]);
  report[1] = -1;
  int e = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  close_all();
  if (n == static_cast<ssize_t>(sizeof e)) {
    ::waitpid(pid, nullptr, 0);
    return -e;
  }
  return pid;
}

// One child process with standard output and error appended to `log`, ended with SIGTERM (then
// SIGKILL) when the object goes, and with the test binary (start_bound).
class Child {
 public:
  Child() = default;
  Child(std::vector<std::string> argv, const std::filesystem::path& log, char** env = environ) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = start_bound(args.data(), env, log, log);
    if (pid_ < 0) pid_ = -1;
  }
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
    return *this;
  }
  ~Child() { stop(); }
  bool started() const { return pid_ > 0; }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A temporary folder (readable by every user, so servers that drop their privileges reach it)
// with a test CA (ca.crt) and a server certificate for localhost and 127.0.0.1 (server.crt,
// server.key), made with the openssl program. Removed with the object.
class CertFolder {
 public:
  explicit CertFolder(const std::string& prefix = "velk-certs") {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const std::string d = dir_.string();
    std::ofstream(dir_ / "ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    const std::string command =
        "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 "
        "-subj '/CN=VELK Test CA' >/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout server.key "
        "-out server.csr -subj '/CN=localhost' >/dev/null 2>&1 && openssl x509 -req -in server.csr -CA ca.crt "
        "-CAkey ca.key -CAcreateserial -out server.crt -days 2 -extfile ext >/dev/null 2>&1 && chmod 644 "
        "server.key server.crt ca.crt";
    if (std::system(command.c_str()) != 0) return;
  }
  ~CertFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  CertFolder(const CertFolder&) = delete;
  CertFolder& operator=(const CertFolder&) = delete;
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path ca() const { return dir_ / "ca.crt"; }
  std::filesystem::path cert() const { return dir_ / "server.crt"; }
  std::filesystem::path key() const { return dir_ / "server.key"; }
  bool ready() const { return std::filesystem::exists(dir_ / "server.crt"); }

 private:
  std::filesystem::path dir_;
};

}  // namespace velk::testkit
