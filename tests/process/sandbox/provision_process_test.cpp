// The built program sets its sandbox up as the window asks it to: a signed image from a loopback
// image server becomes the sandbox, the status shows the work and then the ready system, and a
// command runs in the new root as velk.
//
// It also moves its sandbox into the virtual machine. This computer boots no guest, so QEMU is a
// stand-in program that records how it was started and ends at once; everything else is real: the
// checked home archive, the signed image, the machine's folder with its key pair and home disk,
// and the way back to the old sandbox after the failure.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "process/program_harness.hpp"
#include "process/sandbox/zip_entry.hpp"
#include "sandbox_channel/channel.hpp"
#include "shared/digest.hpp"
#include "shared/image_manifest.hpp"
#include "shared/signatures.hpp"
#include "testkit/raw_connection.hpp"
#include "testkit/stub_server.hpp"
#include "testkit/test_root.hpp"
#include "testkit/skip.hpp"
#include "util/build_values.hpp"

namespace velk::app {
namespace {
using namespace velk::app::testing::preamble;
using testing::invoke_long;

shared::Seed test_seed() {
  shared::Seed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 11 + 5);
  return s;
}

testkit::Reply bytes(std::string body, int status = 200) {
  testkit::Reply r;
  r.status = status;
  r.content_type = "application/octet-stream";
  r.chunks = {std::move(body)};
  return r;
}

using testing::zip_entry;

class ProvisionProcess : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/bwrap", X_OK) != 0) VELK_SKIP_OR_FAIL() << "no bubblewrap";
    ASSERT_NO_FATAL_FAILURE(make_home("velk-provision"));
  }
};

TEST_F(ProvisionProcess, SignedImageBecomesTheSandbox) {
  // The image: a root of the host's programs with the finished system's release files.
  const fs::path tree = home_ / "tree";
  ASSERT_TRUE(testkit::build_test_root(tree, testkit::mint_os_release(), testkit::current_release()));
  std::ofstream(tree / "etc" / "image-marker") << "from the signed image\n";
  const fs::path archive = home_ / "rootfs.tar.gz";
  ASSERT_TRUE(testkit::pack_folder(tree, archive));
  const std::string rootfs = read_file(archive);
  const std::string base_digest(64, 'c');
  const std::string manifest =
      "{\"kind\":\"velk-sandbox-image\",\"revision\":2,\"created\":\"2026-12-01\",\"os\":\"mint\",\"base_sha256\":\"" +
      base_digest + "\",\"files\":[{\"name\":\"velk-sandbox-rootfs.tar.gz\",\"size\":" + std::to_string(rootfs.size()) +
      ",\"sha256\":\"" + shared::sha256_hex(rootfs) + "\"}]}";
  testkit::StubServer images;
  images.script("GET", "/sandbox/2/manifest.json", bytes(manifest));
  images.script("GET", "/sandbox/2/manifest.json.sig",
                bytes(shared::sign_hex(test_seed(), shared::image_manifest_message(manifest))));
  images.script("GET", "/sandbox/2/velk-sandbox-rootfs.tar.gz", bytes(rootfs));

  // The program takes a test's own signing key only when it is a test build.
  ASSERT_TRUE(util::test_build());
  env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
  env_.push_back("VELK_ENDPOINT_SANDBOX_IMAGES=" + images.base_url() + "/sandbox");
  env_.push_back("VELK_ENDPOINT_UBUNTU_IMAGES=http://127.0.0.1:9");
  env_.push_back("VELK_SANDBOX_IMAGE_KEY=" + shared::public_key_hex(test_seed()));
  env_.push_back("VELK_SANDBOX_BASE_SHA256=" + base_digest);
  // The test root carries no Python for the resident runner.
  env_.push_back("VELK_SANDBOX_CHANNEL=0");
  const pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  ASSERT_GT(pid, 0);
  auto page = page_address(0);
  ASSERT_TRUE(page) << read_file(stdout_path());

  // Watch the status while the set-up runs.
  std::atomic<bool> done{false};
  std::atomic<bool> saw_working{false};
  std::thread watcher([&] {
    while (!done) {
      json s = testing::invoke(*page, "get_sandbox_status");
      if (s.is_object() && s["state"] == "working") saw_working = true;
      std::this_thread::sleep_for(20ms);
    }
  });
  int status = 0;
  json result = invoke_long(*page, "provision_sandbox", status);
  done = true;
  watcher.join();
  ASSERT_EQ(status, 200) << result.dump() << "\n" << read_file(log_path());
  EXPECT_EQ(result, "Linux Mint 22.3 Xfce is set up.");
  EXPECT_TRUE(saw_working) << "the status showed the work in progress";
  EXPECT_EQ(images.requests_to("/sandbox/2/velk-sandbox-rootfs.tar.gz").size(), 1u);

  json after = testing::invoke(*page, "get_sandbox_status");
  EXPECT_EQ(after["state"], "ready") << after.dump();
  EXPECT_EQ(after["provisioned"], true);
  EXPECT_TRUE(fs::exists(home_ / ".velk" / "sandbox_distro" / "rootfs" / "etc" / "image-marker"));

  // A second request finds the system in place.
  json again = testing::invoke(*page, "provision_sandbox", json::object(), 422);
  EXPECT_EQ(again.value("error", ""), "The sandbox is already set up.") << again.dump();

  // What the window shows about the runtime and the guard.
  json engine = testing::invoke(*page, "sandbox_engine_info");
  EXPECT_EQ(engine["engine"], "wsl");
  EXPECT_TRUE(engine["guard"].is_object()) << engine.dump();
  json runtime_status = testing::invoke(*page, "get_wsl_status");
  EXPECT_EQ(runtime_status["platform"], "linux");
  EXPECT_EQ(runtime_status["runtime"], "bubblewrap") << "the label names what holds the sandbox here";
  EXPECT_EQ(runtime_status["sandbox_installed"], true);

  // A command in the new root runs as velk (uid 31337), seen from the diagnosis's self-check.
  const fs::path zip = home_ / "diagnosis.zip";
  testing::invoke(*page, "save_diagnosis", {{"path", zip.string()}, {"withTasks", false}});
  EXPECT_NE(read_file(log_path()).find("Fertiges Abbild Revision 2 vom 2026-12-01 eingespielt"), std::string::npos);
  auto system = json::parse(zip_entry(read_file(zip), "system.json"), nullptr, false);
  ASSERT_TRUE(system.is_object());
  const json& check = system["runtime"]["check"];
  EXPECT_EQ(check["uid"], 31337) << check.dump();
  EXPECT_EQ(check["home"], "/home/velk");
}

using testkit::free_port;

void write_program(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// Answers the accelerator probe over QMP; as the machine it notes its arguments and whether
// another machine ran at the same time, then ends with a message.
constexpr const char* kFakeQemu = R"SH(#!/bin/sh
d=$(dirname "$0")
case " $* " in
  *" -qmp stdio "*) cat >/dev/null; echo '{"QMP": {}}'; echo '{"return": {}}'; echo '{"return": {}}'; exit 0;;
esac
[ -e "$d/running" ] && echo overlap >> "$d/launches"
: > "$d/running"
echo start >> "$d/launches"
for a in "$@"; do printf '%s\n' "$a"; done > "$d/args"
sleep 0.5
rm -f "$d/running"
echo "fake qemu: this computer boots no guest" >&2
exit 1
)SH";

// create makes the disk file, convert copies the image.
constexpr const char* kFakeQemuImg = R"SH(#!/bin/sh
d=$(dirname "$0")
printf '%s\n' "$*" >> "$d/img-calls"
prev=""; last=""
for a in "$@"; do prev=$last; last=$a; done
case "$1" in
  create) : > "$prev";;
  convert) cp "$prev" "$last";;
esac
)SH";

class VmProcess : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/bwrap", X_OK) != 0) VELK_SKIP_OR_FAIL() << "no bubblewrap";
    if (::access("/usr/bin/ssh-keygen", X_OK) != 0) VELK_SKIP_OR_FAIL() << "no ssh-keygen";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_NO_FATAL_FAILURE(make_home("velk-vm"));
    fs::create_directories(qemu_dir());
    write_program(qemu_dir() / "qemu-system-x86_64", kFakeQemu);
    write_program(qemu_dir() / "qemu-img", kFakeQemuImg);
    for (const char* method : {"GET", "HEAD"}) {
      // The image is looked for while the status still shows the backup: the answer waits until the
      // test has seen that status, which a loaded machine could otherwise show only between two looks.
      const bool fetch = std::string_view(method) == "GET";
      stub_.on(method, "/sandbox/2/manifest.json", [this, fetch](const testkit::RecordedRequest&) {
        if (fetch) (void)testing::wait_until([this] { return seen_working_.load(); }, std::chrono::seconds(60));
        return published("m");
      });
    }
    stub_.on("GET", "/sandbox/2/manifest.json.sig", [this](const testkit::RecordedRequest&) { return published("s"); });
    for (const char* f : {"vmlinuz", "initrd.img", "system.qcow2"}) {
      stub_.on("GET", std::string("/sandbox/2/vm/") + f,
               [this, f](const testkit::RecordedRequest&) { return published(f); });
    }
    ssh_port_ = free_port();
    // The program takes a test's own signing key only when it is a test build.
    ASSERT_TRUE(util::test_build());
    env_.insert(env_.end(), {"VELK_CLOUD_URL=http://127.0.0.1:9", "VELK_ENDPOINT_UBUNTU_IMAGES=http://127.0.0.1:9",
                             "VELK_ENDPOINT_SANDBOX_IMAGES=" + stub_.base_url() + "/sandbox",
                             "VELK_SANDBOX_IMAGE_KEY=" + shared::public_key_hex(test_seed()),
                             "VELK_SANDBOX_BASE_SHA256=" + std::string(64, 'c'), "VELK_SANDBOX_CHANNEL=0",
                             "VELK_QEMU=" + (qemu_dir() / "qemu-system-x86_64").string(),
                             "VELK_VM_DIR=" + vm_dir().string(), "VELK_VM_SSH_PORT=" + std::to_string(ssh_port_),
                             "VELK_VM_DEVTOOLS_PORT=" + std::to_string(free_port())});
  }
  void TearDown() override {
    ProgramFixture::TearDown();
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  testkit::Reply published(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto hit = files_.find(name);
    return hit == files_.end() ? bytes("not here", 404) : bytes(hit->second);
  }
  // Publishes the machine's three files under a signed manifest.
  void publish_image() {
    std::map<std::string, std::string> vm = {
        {"vmlinuz", "kernel of the test"}, {"initrd.img", "initial disk of the test"}, {"system.qcow2", "root disk"}};
    std::string list;
    for (const auto& [name, body] : vm) {
      if (!list.empty()) list += ",";
      list += "{\"name\":\"vm/" + name + "\",\"size\":" + std::to_string(body.size()) + ",\"sha256\":\"" +
              shared::sha256_hex(body) + "\"}";
    }
    const std::string manifest =
        "{\"kind\":\"velk-sandbox-image\",\"revision\":2,\"created\":\"2026-12-01\",\"os\":\"mint\",\"base_sha256\":\"" +
        std::string(64, 'c') + "\",\"files\":[" + list + "]}";
    std::lock_guard lock(mutex_);
    files_ = vm;
    files_["m"] = manifest;
    files_["s"] = shared::sign_hex(test_seed(), shared::image_manifest_message(manifest));
  }
  // The move as the window runs it, with the status texts seen while it ran.
  json move(const Page& page, int& status, std::vector<std::string>& seen) {
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      while (!done) {
        json s = testing::invoke(page, "get_sandbox_status");
        if (s.is_object() && s["state"] == "working") {
          const std::string text = s.value("message", "");
          if (seen.empty() || seen.back() != text) seen.push_back(text);
          seen_working_ = true;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    seen_working_ = false;
    json result = invoke_long(page, "sandbox_move_to_vm", status);
    done = true;
    watcher.join();
    return result;
  }
  std::string engine_setting(const Page& page) {
    json s = testing::invoke(page, "get_settings");
    return s.value("sandbox_engine", "");
  }
  std::string output() const { return read_file(stdout_path()) + read_file(log_path()); }

  fs::path qemu_dir() const { return home_ / "qemu"; }
  fs::path vm_dir() const { return home_ / "vm"; }
  fs::path data() const { return home_ / ".velk"; }

  std::atomic<bool> seen_working_{false};
  testkit::StubServer stub_;
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  int ssh_port_ = 0;
};

TEST_F(VmProcess, MoveWithoutAndWithAnImageLeavesTheOldSandbox) {
  const pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  ASSERT_GT(pid, 0);
  auto page = page_address(0);
  ASSERT_TRUE(page) << output();
  json engine = testing::invoke(*page, "sandbox_engine_info");
  EXPECT_EQ(engine["engine"], "wsl") << engine.dump();
  EXPECT_EQ(engine["vm_possible"], false) << "no image is published";
  auto placed = testing::invoke(*page, "upload_to_folder",
                                {{"dir", "/home/velk/Desktop/"}, {"name", "notes.txt"}, {"dataB64", "a2VlcCBtZQ=="}});
  ASSERT_EQ(placed, "/home/velk/Desktop/notes.txt") << output();
  const fs::path archive = data() / "sandbox_move_home.tar";

  // No image for this version: nothing changes.
  int status = 0;
  std::vector<std::string> seen;
  json refused = move(*page, status, seen);
  EXPECT_EQ(status, 422) << refused.dump();
  EXPECT_EQ(refused.value("error", ""),
            "No prebuilt VM image is published for this VELK version yet. The sandbox stays as it is.")
      << output();
  ASSERT_FALSE(seen.empty()) << "the status showed the move";
  EXPECT_EQ(seen.front(), "Backing up the workspace of the old sandbox …");
  EXPECT_FALSE(fs::exists(archive)) << "the archive of a move without an image is deleted";
  EXPECT_EQ(engine_setting(*page), "auto");

  // An image whose machine cannot boot here: installed, then the finish fails.
  publish_image();
  engine = testing::invoke(*page, "sandbox_engine_info");
  EXPECT_EQ(engine["vm_possible"], true) << engine.dump();
  seen.clear();
  json failed = move(*page, status, seen);
  EXPECT_EQ(status, 422) << failed.dump();
  EXPECT_TRUE(failed.value("error", "").starts_with("Setup failed (step “finish”): ")) << failed.dump() << output();
  EXPECT_NE(output().find("[VELK][VM] QEMU ended: fake qemu: this computer boots no guest"), std::string::npos)
      << output();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), "Backing up the workspace of the old sandbox …");

  // The machine's folder follows VELK_VM_DIR: image, key pair, home disk, and the machine's start.
  for (const char* f : {"system.qcow2", "vmlinuz", "initrd.img", "id_ed25519", "id_ed25519.pub", "home.qcow2"}) {
    EXPECT_TRUE(fs::is_regular_file(vm_dir() / f)) << f;
  }
  EXPECT_EQ(read_file(vm_dir() / "vmlinuz"), "kernel of the test");
  EXPECT_FALSE(fs::exists(data() / "sandbox_vm"));
  const std::string public_key = read_file(vm_dir() / "id_ed25519.pub");
  EXPECT_TRUE(public_key.starts_with("ssh-ed25519 ")) << public_key;
  std::vector<std::string> args;
  {
    std::istringstream lines(read_file(qemu_dir() / "args"));
    for (std::string line; std::getline(lines, line);) args.push_back(line);
  }
  ASSERT_EQ(args.size(), 38u) << read_file(qemu_dir() / "args");
  std::string key = public_key;
  while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
  const std::vector<std::pair<std::size_t, std::string>> expected = {
      {0, "-machine"},
      {10, "-kernel"},
      {11, (vm_dir() / "vmlinuz").string()},
      {14, "-append"},
      {15, "root=/dev/vda rw console=ttyS0 quiet loglevel=3 velk.ssh_key=" + sandbox_channel::encode_base64(key)},
      {17, "file=" + (vm_dir() / "system.qcow2").string() + ",if=virtio,discard=unmap,detect-zeroes=unmap"},
      {19, "file=" + (vm_dir() / "home.qcow2").string() + ",if=virtio,discard=unmap,detect-zeroes=unmap"},
      {33, "file:" + (vm_dir() / "serial.log").string()},
      {37, "velk-sandbox"},
  };
  for (const auto& [at, text] : expected) EXPECT_EQ(args[at], text) << "argument " << at + 1;
  EXPECT_TRUE(args[21].starts_with("user,id=n0,restrict=off,hostfwd=tcp:127.0.0.1:" + std::to_string(ssh_port_) + "-:22,"))
      << args[21];
  EXPECT_TRUE(args[3] == "kvm" || args[3] == "tcg") << args[3];
  const std::string launches = read_file(qemu_dir() / "launches");
  EXPECT_NE(launches.find("start"), std::string::npos);
  EXPECT_EQ(launches.find("overlap"), std::string::npos) << "two machines ran at once";
  EXPECT_NE(read_file(qemu_dir() / "img-calls").find("create -q -f qcow2 -o cluster_size=2M " +
                                                     (vm_dir() / "home.qcow2").string() + " 256G"),
            std::string::npos);

  // Back where the user was: the old sandbox with the file, its runtime, the archive kept, and a
  // choice that will not pick the unfinished machine at the next start.
  EXPECT_TRUE(fs::exists(archive));
  EXPECT_EQ(engine_setting(*page), "wsl");
  engine = testing::invoke(*page, "sandbox_engine_info");
  EXPECT_EQ(engine["engine"], "wsl");
  auto listing = testing::invoke(*page, "list_sandbox_dir", {{"path", "/home/velk/Desktop"}});
  EXPECT_NE(listing.dump().find("notes.txt"), std::string::npos) << listing.dump();
  EXPECT_EQ(read_file(data() / "sandbox" / "home" / "velk" / "Desktop" / "notes.txt"), "keep me");

  // The machine chosen on purpose: the next run takes it as its runtime and offers no move. Two
  // commands at once start one machine at a time.
  json settings = testing::invoke(*page, "get_settings");
  settings["sandbox_engine"] = "qemu";
  testing::invoke(*page, "save_settings", {{"newSettings", settings}});
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_EQ(testing::wait_exit(pid, 30s), 0) << output();
  fs::remove(qemu_dir() / "launches");
  const std::size_t printed = read_file(stdout_path()).size();
  const pid_t again = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  ASSERT_GT(again, 0);
  page = page_address(printed);
  ASSERT_TRUE(page) << output();
  // The page is there before the start's background tasks have chosen the runtime.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return output().find("[VELK][APP] läuft (PID " + std::to_string(again)) !=
               std::string::npos;
      },
      30s))
      << output();
  engine = testing::invoke(*page, "sandbox_engine_info");
  EXPECT_EQ(engine["engine"], "vm") << engine.dump();
  EXPECT_EQ(engine["vm_possible"], false);
  {
    std::vector<std::jthread> both;
    for (int i = 0; i < 2; ++i) {
      both.emplace_back([&] { testing::post(*page, "/invoke/list_sandbox_dir", {{"path", "/home/velk/Desktop"}}); });
    }
  }
  const std::string second_launches = read_file(qemu_dir() / "launches");
  EXPECT_NE(second_launches.find("start"), std::string::npos) << output();
  EXPECT_EQ(second_launches.find("overlap"), std::string::npos) << "two machines ran at once";

  // With a part of its image missing, the machine's commands are refused as not set up.
  fs::remove(vm_dir() / "vmlinuz");
  // A command for the sandbox finds no machine to run in.
  auto listed = testing::post(*page, "/invoke/list_sandbox_dir", {{"path", "/home/velk/Desktop"}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 422) << listed->body;
  EXPECT_NE(listed->body.find("is not set up"), std::string::npos) << listed->body;
  json in_machine = testing::invoke(*page, "sandbox_move_to_vm", json::object(), 422);
  EXPECT_EQ(in_machine.value("error", ""), "only the Linux sandbox (bubblewrap) can move into a virtual machine");
}


// The program users run (build/velk) takes no trusted key and no test hook from its environment:
// with a test's image key set, the tests' program asks the image server for a manifest signed by
// it, and the program users run never does (it has no built-in key, so it builds from the archive,
// here a dead one).
TEST_F(ProvisionProcess, TheProgramUsersRunTakesNoKeyFromItsEnvironment) {
  testkit::StubServer images;
  env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
  env_.push_back("VELK_ENDPOINT_SANDBOX_IMAGES=" + images.base_url() + "/sandbox");
  env_.push_back("VELK_ENDPOINT_UBUNTU_IMAGES=http://127.0.0.1:9");
  env_.push_back("VELK_SANDBOX_MIRROR=http://127.0.0.1:9/debian");
  env_.push_back("VELK_SANDBOX_SECURITY_MIRROR=http://127.0.0.1:9/debian-security");
  env_.push_back("VELK_SANDBOX_IMAGE_KEY=" + shared::public_key_hex(test_seed()));
  env_.push_back("VELK_SANDBOX_BASE_SHA256=" + std::string(64, 'c'));
  env_.push_back("VELK_SANDBOX_CHANNEL=0");
  const auto manifest_requests = [&] { return images.requests_to("/sandbox/2/manifest.json").size(); };

  for (const auto& [program, asks] : {std::pair{std::string(VELK_PRODUCT_BINARY), false},
                                      std::pair{std::string(VELK_BINARY), true}}) {
    SCOPED_TRACE(program);
    const std::size_t before = manifest_requests();
    const fs::path home = home_ / fs::path(program).filename();
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    auto env = env_;
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    const fs::path out = home / "stdout.txt";
    const pid_t pid = spawn({program, "--headless"}, env, out);
    ASSERT_GT(pid, 0);
    std::optional<testing::Page> page;
    ASSERT_TRUE(testing::wait_until([&] { return (page = testing::find_page_address(read_file(out), 0)).has_value(); },
                                    std::chrono::seconds(120)))
        << read_file(out);
    int status = 0;
    const json result = invoke_long(*page, "provision_sandbox", status);
    EXPECT_NE(status, -1) << "the set-up never answered";
    EXPECT_EQ(manifest_requests() - before, asks ? 1u : 0u) << result.dump();
    ::kill(pid, SIGTERM);
    wait_exit(pid, std::chrono::seconds(60));
  }
}

// Nor does it take the hook that switches the sandbox off: with VELK_TEST_NO_SANDBOX set it finds
// and checks its sandbox at the start as it does without, where the tests' program, which takes
// the hook, finds none. Each run has a fresh home; the answer is the sandbox's state once the
// program's first check is over.
TEST_F(ProvisionProcess, TheProgramUsersRunTakesNoSandboxHookFromItsEnvironment) {
  env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
  env_.push_back("VELK_SANDBOX_CHANNEL=0");
  const auto checked_state = [&](const std::string& program, bool hook) {
    SCOPED_TRACE(program + (hook ? " with the hook" : " without the hook"));
    const fs::path home = home_ / (fs::path(program).filename().string() + (hook ? "-hook" : "-plain"));
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    auto env = env_;
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    if (hook) env.push_back("VELK_TEST_NO_SANDBOX=1");
    const fs::path out = home / "stdout.txt";
    const pid_t pid = spawn({program, "--headless"}, env, out);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return std::string("not started");
    std::optional<testing::Page> page;
    std::string state = "no page";
    if (testing::wait_until([&] { return (page = testing::find_page_address(read_file(out), 0)).has_value(); },
                            std::chrono::seconds(120))) {
      testing::wait_until(
          [&] {
            const json s = testing::invoke(*page, "get_sandbox_status");
            state = s.is_object() ? s.value("state", "") : "no answer";
            return state != "unknown" && state != "working";
          },
          std::chrono::seconds(120), std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGTERM);
    wait_exit(pid, std::chrono::seconds(60));
    return state;
  };

  // The tests' program takes the hook: its sandbox is missing with it and found without.
  const std::string testing_without = checked_state(VELK_BINARY, false);
  const std::string testing_with = checked_state(VELK_BINARY, true);
  EXPECT_EQ(testing_with, "missing");
  EXPECT_NE(testing_without, "missing");
  EXPECT_NE(testing_without, testing_with);
  // The program users run answers the same both ways.
  const std::string product_without = checked_state(VELK_PRODUCT_BINARY, false);
  const std::string product_with = checked_state(VELK_PRODUCT_BINARY, true);
  const std::string seen = "the tests' program: " + testing_without + " without the hook, " + testing_with +
                           " with it; the program users run: " + product_without + " without, " + product_with + " with";
  EXPECT_EQ(product_with, product_without) << seen;
  EXPECT_NE(product_with, "missing") << seen;
}

}  // namespace
}  // namespace velk::app
