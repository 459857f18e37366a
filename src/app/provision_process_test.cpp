// The built program sets its sandbox up as the window asks it to: a signed image from a loopback
// image server becomes the sandbox, the status shows the work and then the ready system, and a
// command runs in the new root as velk.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/program_harness.hpp"
#include "shared/digest.hpp"
#include "shared/image_manifest.hpp"
#include "shared/signatures.hpp"
#include "testkit/stub_server.hpp"
#include "testkit/test_root.hpp"

namespace velk::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::Page;
using testing::read_file;
using testing::wait_until;

shared::Seed test_seed() {
  shared::Seed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 11 + 5);
  return s;
}

testkit::Reply bytes(std::string body) {
  testkit::Reply r;
  r.content_type = "application/octet-stream";
  r.chunks = {std::move(body)};
  return r;
}

// The entry `name` of a ZIP archive.
std::string zip_entry(const std::string& bytes, const std::string& name) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  archive_read_open_memory(a, bytes.data(), bytes.size());
  archive_entry* e;
  std::string content;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    if (name == archive_entry_pathname(e)) {
      content.resize(static_cast<std::size_t>(archive_entry_size(e)));
      archive_read_data(a, content.data(), content.size());
    }
  }
  archive_read_free(a);
  return content;
}

// A command whose answer may take longer than the harness's usual limit.
json invoke_long(const Page& page, const std::string& command, int& status) {
  httplib::Client client("127.0.0.1", page.port);
  client.set_read_timeout(std::chrono::seconds(240));
  auto res = client.Post("/invoke/" + command, {{"X-Velk-Token", page.token}}, "{}", "application/json");
  status = res ? res->status : -1;
  return res ? json::parse(res->body, nullptr, false) : json();
}

class ProvisionProcess : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "no bubblewrap";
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

}  // namespace
}  // namespace velk::app
