#pragma once
// Real mail and calendar servers on loopback for the connector tests, each in a temporary folder
// of its own with its own configuration and free ports: dovecot (IMAP over TLS), aiosmtpd (SMTP
// with STARTTLS and with implicit TLS) and radicale (CalDAV). A test CA and a server certificate
// for "localhost" and 127.0.0.1 are made at run time. Test code only.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/child_process.hpp"

namespace velk::connectors::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A free TCP port on 127.0.0.1 (closed again; the server binds it right after).
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

using testkit::Child;
using testkit::port_open;
using testkit::wait_for;

inline int run(const std::string& command) { return std::system(command.c_str()); }

// A temporary folder (world-readable, so dovecot's own users reach their mail) with a test CA
// and a server certificate for localhost and 127.0.0.1.
class Workspace : public testkit::CertFolder {
 public:
  Workspace() : testkit::CertFolder("velk-conn") {}
};

// dovecot with one user whose mail lives in Maildir folders under the workspace.
class Dovecot {
 public:
  Dovecot(const Workspace& ws, const std::string& user, const std::string& password) : user_(user) {
    base_ = ws.dir() / "dovecot";
    fs::create_directories(base_ / "run");
    add_user(user, password);
    const bool root = ::geteuid() == 0;
    std::string internal_user = root ? "dovecot" : current_user();
    std::string login_user = root ? "dovenull" : current_user();
    uid_ = root ? user_id("dovecot") : ::getuid();
    gid_ = root ? group_id("dovecot") : ::getgid();
    port_ = free_port();
    const std::string b = base_.string();
    spit(base_ / "dovecot.conf",
         "base_dir = " + b + "/run\nstate_dir = " + b + "/state\nlog_path = " + b + "/log\ninfo_log_path = " + b +
             "/log\nprotocols = imap\nlisten = 127.0.0.1\ndefault_internal_user = " + internal_user +
             "\ndefault_internal_group = " + (root ? std::string("dovecot") : group_name()) +
             "\ndefault_login_user = " + login_user +
             "\nfirst_valid_uid = 0\nssl = required\nssl_cert = <" + ws.dir().string() +
             "/server.crt\nssl_key = <" + ws.dir().string() +
             "/server.key\nauth_mechanisms = plain login\npassdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + b +
             "/users\n}\nuserdb {\n  driver = static\n  args = uid=" + std::to_string(uid_) +
             " gid=" + std::to_string(gid_) + " home=" + b +
             "/home/%u\n}\nmail_location = maildir:~/Maildir\nservice imap-login {\n  chroot =\n  inet_listener imap "
             "{\n    port = 0\n  }\n  inet_listener imaps {\n    port = " + std::to_string(port_) +
             "\n    ssl = yes\n  }\n}\nservice anvil {\n  chroot =\n}\nservice stats {\n  chroot =\n}\n");
  }
  // Another account (before start); passwd-file fields are separated by ":", so no password holds one.
  void add_user(const std::string& user, const std::string& password) {
    users_ += user + ":{PLAIN}" + password + "\n";
    spit(base_ / "users", users_);
    fs::create_directories(base_ / "home" / user / "Maildir" / "cur");
    fs::create_directories(base_ / "home" / user / "Maildir" / "new");
    fs::create_directories(base_ / "home" / user / "Maildir" / "tmp");
  }
  // Puts a message into a folder ("" is the inbox); `seen` marks it read.
  void deliver(const std::string& message, bool seen = false, const std::string& folder = "") {
    fs::path dir = folder.empty() ? maildir() : maildir() / ("." + folder);
    fs::create_directories(dir / "cur");
    fs::create_directories(dir / "new");
    fs::create_directories(dir / "tmp");
    ++counter_;
    std::string name = std::to_string(1700000000 + counter_) + ".M" + std::to_string(counter_) + ".velk";
    spit(seen ? dir / "cur" / (name + ":2,S") : dir / "new" / name, message);
  }
  bool start() {
    fix_owner(base_ / "home");
    child_ = Child({"dovecot", "-F", "-c", (base_ / "dovecot.conf").string()}, base_ / "stdout");
    return wait_for([&] { return port_open(port_); });
  }
  void stop() { child_.stop(); }
  int port() const { return port_; }
  std::string log() const { return slurp(base_ / "log") + slurp(base_ / "stdout"); }
  fs::path maildir() const { return base_ / "home" / user_ / "Maildir"; }

 private:
  static std::string current_user() {
    if (auto* pw = ::getpwuid(::getuid())) return pw->pw_name;
    return "root";
  }
  static std::string group_name() {
    if (auto* gr = ::getgrgid(::getgid())) return gr->gr_name;
    return "root";
  }
  static unsigned user_id(const char* name) {
    auto* pw = ::getpwnam(name);
    return pw ? pw->pw_uid : 0;
  }
  static unsigned group_id(const char* name) {
    auto* pw = ::getpwnam(name);
    return pw ? pw->pw_gid : 0;
  }
  void fix_owner(const fs::path& root) {
    if (::geteuid() != 0) return;
    for (auto& e : fs::recursive_directory_iterator(root)) (void)::lchown(e.path().c_str(), uid_, gid_);
    (void)::lchown(root.c_str(), uid_, gid_);
  }

  std::string user_;
  fs::path base_;
  unsigned uid_ = 0, gid_ = 0;
  int port_ = 0;
  int counter_ = 0;
  std::string users_;
  Child child_;
};

// aiosmtpd with STARTTLS on one port and implicit TLS on another; messages land in out/.
class SmtpServer {
 public:
  SmtpServer(const Workspace& ws, const std::string& user, const std::string& password) {
    base_ = ws.dir() / "smtp";
    fs::create_directories(base_ / "out");
    child_ = Child({"/usr/bin/python3", std::string(VELK_TESTDATA) + "/smtp_server.py", "--cert",
                    (ws.dir() / "server.crt").string(), "--key", (ws.dir() / "server.key").string(), "--out",
                    (base_ / "out").string(), "--user", user, "--password", password},
                   base_ / "log");
    ready_ = wait_for([&] { return slurp(base_ / "log").find("READY ") != std::string::npos; });
    if (ready_) {
      std::string log = slurp(base_ / "log");
      auto at = log.find("READY ");
      std::sscanf(log.c_str() + at, "READY %d %d", &starttls_port_, &tls_port_);
    }
  }
  bool ready() const { return ready_; }
  int starttls_port() const { return starttls_port_; }
  int tls_port() const { return tls_port_; }
  std::string log() const { return slurp(base_ / "log"); }
  // The received messages: the envelope's JSON line, then the message.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    for (int n = 1;; ++n) {
      auto p = base_ / "out" / (std::to_string(n) + ".eml");
      if (!fs::exists(p)) break;
      out.push_back(slurp(p));
    }
    return out;
  }

 private:
  fs::path base_;
  Child child_;
  bool ready_ = false;
  int starttls_port_ = 0, tls_port_ = 0;
};

// radicale with one user (htpasswd, plain) and one calendar collection "cal".
class Radicale {
 public:
  Radicale(const Workspace& ws, const std::string& user, const std::string& password) : user_(user) {
    base_ = ws.dir() / "radicale";
    fs::path collection = base_ / "collections" / "collection-root" / user / "cal";
    fs::create_directories(collection);
    spit(collection / ".Radicale.props", R"({"C:supported-calendar-component-set": "VEVENT", "tag": "VCALENDAR"})");
    spit(base_ / "users", user + ":" + password + "\n");
    port_ = free_port();
    spit(base_ / "config", "[server]\nhosts = 127.0.0.1:" + std::to_string(port_) +
                               "\n[auth]\ntype = htpasswd\nhtpasswd_filename = " + (base_ / "users").string() +
                               "\nhtpasswd_encryption = plain\n[storage]\nfilesystem_folder = " +
                               (base_ / "collections").string() +
                               "\n[rights]\ntype = owner_only\n[logging]\nlevel = warning\n");
    child_ = Child({"/usr/bin/python3", "-m", "radicale", "--config", (base_ / "config").string()}, base_ / "log");
    ready_ = wait_for([&] { return port_open(port_); });
  }
  bool ready() const { return ready_; }
  std::string calendar_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + user_ + "/cal/"; }
  fs::path collection() const { return base_ / "collections" / "collection-root" / user_ / "cal"; }
  // Stores an event file directly.
  void put(const std::string& name, const std::string& ics) { spit(collection() / name, ics); }
  std::string log() const { return slurp(base_ / "log"); }

 private:
  std::string user_;
  fs::path base_;
  int port_ = 0;
  bool ready_ = false;
  Child child_;
};

}  // namespace velk::connectors::testing
