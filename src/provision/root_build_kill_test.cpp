// A build of the Debian root whose owner is killed mid-build (kill -9 of the program, or of the test
// that builds it) leaves nothing that fails the next build: the next one ends what is left of the
// killed builder and starts clean.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "provision/config.hpp"
#include "provision/provision.hpp"
#include "runtime/linux_sandbox.hpp"
#include "sandbox/status.hpp"
#include "util/test_tempdir.hpp"

extern char** environ;

namespace velk::provision {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChildCache = "VELK_ROOT_BUILD_CHILD_CACHE";
constexpr const char* kChildBuilder = "VELK_ROOT_BUILD_CHILD_BUILDER";
constexpr const char* kChildData = "VELK_ROOT_BUILD_CHILD_DATA";

void use_builder(const fs::path& cache, const fs::path& builder, const fs::path& data) {
  runtime::linux_sandbox::Options o;
  o.data_dir = data;
  o.network = false;
  runtime::linux_sandbox::configure(o);
  Config c = default_config();
  c.root_cache = cache;
  c.root_builder = builder.string();
  set_config(c);
}

// Run as the killed owner: this binary started again with the child's variables set builds the
// root there, before any test runs, and never returns from the build (the test kills it).
class KilledOwner : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* cache = std::getenv(kChildCache);
    if (!cache) return;
    use_builder(cache, std::getenv(kChildBuilder), std::getenv(kChildData));
    sandbox::SandboxHandle handle = sandbox::new_sandbox_handle();
    auto built = debian_root_archive(handle, std::getenv(kChildData));
    std::_Exit(built ? 0 : 1);
  }
};
[[maybe_unused]] const auto* const killed_owner = ::testing::AddGlobalTestEnvironment(new KilledOwner);

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void write_script(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

TEST(RootBuildKill, AKilledBuildLeavesNothingThatFailsTheNextOne) {
  if (!runtime::linux_sandbox::namespace_root_owner()) {
    FAIL() << "this user has no id range for the builder's user namespace (/etc/subuid, newuidmap)";
  }
  util::testing::TempDir tools, data;
  // The builder runs as the root of its own user namespace: its stand-ins and their notes must be
  // open to it.
  fs::permissions(tools.path(), fs::perms::all);
  const fs::path notes = tools.path() / "notes";
  fs::create_directories(notes);
  fs::permissions(notes, fs::perms::all);
  const fs::path cache = data.path() / "cache";

  // The long build: it notes its process, then reports progress until nobody reads its messages
  // (its owner is gone); then, as a builder on its way out, it waits to clean up its work folder
  // once the next build runs, which would take the next build's work folder with it.
  const fs::path slow = tools.path() / "slow-builder";
  write_script(slow, "#!/bin/sh\n"
                     "echo $$ > " + (notes / "slow.pid").string() + "\n"
                     "trap '' PIPE\n"
                     "n=0\n"
                     "while echo 'I: downloading packages' >&2; do\n"
                     "  n=$((n+1)); echo $n > " + (notes / "ticks").string() + "; sleep 0.05\n"
                     "done\n"
                     "i=0\n"
                     "while [ ! -e " + (notes / "next-started").string() + " ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done\n"
                     "rm -rf \"$TMPDIR\"\n");
  // The next build: it fails when anything of the killed build still runs beside it, or when its
  // work folder is taken from under it.
  const fs::path quick = tools.path() / "quick-builder";
  write_script(quick, "#!/bin/sh\n"
                      "touch " + (notes / "next-started").string() + "\n"
                      "state=$(cut -d' ' -f3 /proc/\"$(cat " + (notes / "slow.pid").string() + ")\"/stat 2>/dev/null)\n"
                      "if [ -n \"$state\" ] && [ \"$state\" != Z ]; then\n"
                      "  echo 'E: the killed build still runs beside this one' >&2; exit 1\n"
                      "fi\n"
                      "echo 'I: building' >&2\n"
                      "touch \"$TMPDIR/mine\" || exit 1\n"
                      "printf 'root archive'\n");

  // The owner: this binary again, building with the long builder.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildCache) + "=" + cache.string());
  env.push_back(std::string(kChildBuilder) + "=" + slow.string());
  env.push_back(std::string(kChildData) + "=" + data.path().string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Global set-up runs only when some test is chosen; the owner ends inside it.
  std::string filter = "--gtest_filter=ProvisionPieces.HexPartNamesAndMarkers";
  char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
  pid_t owner = 0;
  ASSERT_EQ(posix_spawn(&owner, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);

  // Mid-build (its builder has been reporting for a while), the owner is killed.
  ASSERT_TRUE(wait_for([&] {
    const std::string ticks = read(notes / "ticks");
    return !ticks.empty() && std::atoi(ticks.c_str()) >= 10;
  })) << "the long build never started";
  ASSERT_EQ(::kill(owner, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The next build succeeds, and the killed one's builder no longer runs.
  use_builder(cache, quick, data.path());
  sandbox::SandboxHandle handle = sandbox::new_sandbox_handle();
  auto built = debian_root_archive(handle, data.path());
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(read(*built), "root archive");
  const pid_t slow_pid = std::stoi(read(notes / "slow.pid"));
  EXPECT_TRUE(wait_for([&] {
    const std::string stat = read(fmt::format("/proc/{}/stat", slow_pid));
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  })) << "the killed build's builder still runs";
  EXPECT_FALSE(fs::exists(cache / (debian_root_name(config()) + ".tar.part")));

  runtime::linux_sandbox::configure({});
  set_config(default_config());
}

}  // namespace
}  // namespace velk::provision
