#pragma once
// A network namespace of the test's own, held by a process of the test (unshare ... sleep), not
// named under /run/netns, so nothing else on the machine can take it away or collide with it; and
// running code or programs inside it. Test code only.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "process/program_harness.hpp"

namespace velk::app::testing {

// Runs `work` on a thread inside the network namespace at `ns` (/proc/<pid>/ns/net of the process
// that holds it): a socket made there belongs to it, and so do the threads it starts.
template <class F>
auto in_netns(const std::string& ns, F&& work) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
  std::string failure;
  std::thread t([&] {
    const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      failure = "cannot enter " + ns;
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    if constexpr (std::is_void_v<R>) {
      work();
      out = true;
    } else {
      out = work();
    }
  });
  t.join();
  EXPECT_TRUE(failure.empty()) << failure;
  if constexpr (!std::is_void_v<R>) return out ? std::move(*out) : R{};
}

// `args` run through nsenter inside the namespace at `ns`.
inline std::vector<std::string> inside(const std::string& ns, std::vector<std::string> args) {
  args.insert(args.begin(), {"nsenter", "--net=" + ns, "--"});
  return args;
}

// A test whose programs may run in network namespaces of its own.
class NetnsFixture : public ProgramFixture {
 protected:
  // A new namespace with its loopback up, held by a process of the test (ended with the others at
  // TearDown); its path under /proc, empty when it could not be made.
  std::string new_netns() {
    const pid_t pid = spawn({"unshare", "--net", "--", "sleep", "infinity"}, env_, home_ / "net.txt");
    if (pid <= 0) return {};
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    // Its own namespace once unshare has made it and started sleep in it.
    const bool made = wait_until([&] {
      char mine[64] = {}, theirs[64] = {};
      return ::readlink("/proc/self/ns/net", mine, sizeof mine - 1) > 0 &&
             ::readlink(path.c_str(), theirs, sizeof theirs - 1) > 0 && std::string(mine) != theirs &&
             read_file("/proc/" + std::to_string(pid) + "/comm").starts_with("sleep");
    });
    if (!made || run(inside(path, {"ip", "link", "set", "lo", "up"})) != 0) return {};
    return path;
  }

  // Runs a program to its end; its exit code (-1 when it did not end within a minute).
  int run(std::vector<std::string> args) {
    const pid_t pid = spawn(std::move(args), env_, home_ / "net.txt");
    return pid > 0 ? wait_exit(pid, std::chrono::seconds(60)) : -1;
  }
  void must(std::vector<std::string> args) {
    std::string text;
    for (const auto& a : args) text += a + " ";
    ASSERT_EQ(run(std::move(args)), 0) << text << "\n" << read_file(home_ / "net.txt");
  }
};

}  // namespace velk::app::testing
