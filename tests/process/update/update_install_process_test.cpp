// Installing an update in the running program: a test build that trusts a key made for the tests
// runs from a release folder of its own; a loopback stub serves the manifest and the signed
// package, which holds a test build naming a newer version. The window's commands over the bridge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "process/program_harness.hpp"
#include "process/update/update_platform.hpp"
#include "testkit/stub_server.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

using testing::update_platform;

// A release folder: the mark and the program.
void make_release(const fs::path& folder, const char* program) {
  fs::create_directories(folder);
  std::ofstream(folder / ".velk-package") << "release\n";
  fs::copy_file(program, folder / "velk", fs::copy_options::overwrite_existing);
  fs::permissions(folder / "velk", fs::perms::owner_all);
}

class UpdateInstallProcess : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-update-install"));
    env_.push_back("VELK_ENDPOINT_UPDATES=" + server_.base_url());
    make_release(home_ / "opt" / "velk", VELK_UPDATE_CURRENT);
  }
  // Signs a package of the folder `pkg`: the newer test build, or (`small`) a script that only
  // stands for it, for refusals that come before anything is unpacked.
  void make_package(bool small) {
    if (small) {
      fs::create_directories(home_ / "pkg");
      std::ofstream(home_ / "pkg" / ".velk-package") << "release\n";
      std::ofstream(home_ / "pkg" / "velk") << "#!/bin/sh\necho 1.2.11\n";
    } else {
      make_release(home_ / "pkg", VELK_UPDATE_NEXT);
    }
    const fs::path tar = home_ / "velk.tar";
    ASSERT_EQ(std::system(("tar -cf '" + tar.string() + "' -C '" + (home_ / "pkg").string() + "' .").c_str()), 0);
    const std::string sign = std::string(MINISIGN_PROGRAM) + " -S -s '" VELK_UPDATE_KEY_DIR "/key.sec' -m '" +
                             tar.string() + "' -x '" + (home_ / "velk.tar.minisig").string() + "' -t test </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(sign.c_str()), 0);
    package_ = testing::read_file(tar);
    signature_ = testing::read_file(home_ / "velk.tar.minisig");
    fs::remove_all(home_ / "pkg");
    fs::remove(tar);
  }
  void serve(const std::string& body, std::uint64_t size) {
    json manifest = {{"version", "1.2.11"},
                     {"notes", "Faster start"},
                     {"platforms", {{update_platform(), {{"url", server_.base_url() + "/velk.tar"}, {"signature", signature_}, {"size", size}}}}}};
    testkit::Reply m;
    m.chunks = {manifest.dump()};
    server_.script("GET", "/latest.json", m);
    testkit::Reply p;
    p.content_type = "application/octet-stream";
    // Four pieces with pauses between them, so the download is seen to make progress.
    const std::size_t quarter = body.size() / 4 + 1;
    for (std::size_t at = 0; at < body.size(); at += quarter) p.chunks.push_back(body.substr(at, quarter));
    p.chunk_delay = std::chrono::milliseconds(150);
    server_.script("GET", "/velk.tar", p);
  }
  std::optional<Page> start(pid_t& pid) {
    pid = spawn({(home_ / "opt" / "velk" / "velk").string(), "--headless"}, env_, stdout_path());
    if (pid < 0) return std::nullopt;
    return page_address(0);
  }

  testkit::StubServer server_;
  std::string package_, signature_;
};

TEST_F(UpdateInstallProcess, RefusedPackagesKeepTheOldProgramRunning) {
  ASSERT_NO_FATAL_FAILURE(make_package(true));
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page);
  struct Case {
    const char* what;
    bool tamper;
    long size_delta;
    const char* reason;
  };
  for (const Case& c : {Case{"tampered", true, 0, "the signature does not match the package"},
                        Case{"wrong size", false, 1, "the package has "}}) {
    std::string body = package_;
    if (c.tamper) body[body.size() / 3] ^= 1;
    serve(body, static_cast<std::uint64_t>(static_cast<long>(body.size()) + c.size_delta));
    // The program's own check at start may still be under way (a busy machine starts slowly): the
    // window's check then answers "checking" and is asked again.
    json offer;
    ASSERT_TRUE(testing::wait_until([&] {
      offer = testing::invoke(*page, "check_for_update");
      return offer["state"] != "checking";
    })) << c.what;
    ASSERT_EQ(offer["state"], "available") << c.what << ": " << offer.dump();
    json refused = testing::invoke(*page, "install_update", json::object(), 422);
    const std::string error = refused["error"];
    EXPECT_TRUE(error.starts_with(std::string("The update could not be downloaded or verified: ") + c.reason))
        << c.what << ": " << error;
    json status = testing::invoke(*page, "get_update_status");
    EXPECT_EQ(status["state"], "error") << c.what;
    EXPECT_EQ(testing::invoke(*page, "get_app_info")["version"], "1.2.10") << c.what;
    EXPECT_FALSE(fs::exists(home_ / ".velk" / "updates") && !fs::is_empty(home_ / ".velk" / "updates")) << c.what;
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the old program still runs";
}

TEST_F(UpdateInstallProcess, InstallRestartsIntoTheNewVersion) {
  ASSERT_NO_FATAL_FAILURE(make_package(false));
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page);
  serve(package_, package_.size());
  ASSERT_EQ(testing::invoke(*page, "check_for_update")["state"], "available");
  const std::size_t before = read(stdout_path()).size();
  {
    testing::EventReader events(*page, {{"X-Velk-Token", page->token}});
    ASSERT_TRUE(testing::wait_until([&] { return events.seen(": connected\n\n"); }));
    auto answer = testing::post(*page, "/invoke/install_update", json::object());
    if (answer) {
      EXPECT_EQ(answer->status, 200) << answer->body;
    }
    // The window sees the download grow towards the package's size, never backwards.
    std::uint64_t last = 0;
    std::size_t progress = 0;
    for (const json& e : testing::stream_events(events.received(), "update-event")) {
      if (e["state"] != "downloading" || e["downloaded"].get<std::uint64_t>() == 0) continue;
      EXPECT_GE(e["downloaded"].get<std::uint64_t>(), last);
      EXPECT_LE(e["downloaded"].get<std::uint64_t>(), package_.size());
      last = e["downloaded"].get<std::uint64_t>();
      ++progress;
    }
    EXPECT_GE(progress, 1u) << events.received();
  }

  // The same process, now the new program, serves a page of its own again.
  // The install copies, checks and swaps a whole program folder: slow on a busy machine.
  auto fresh = page_address(before, std::chrono::minutes(3));
  ASSERT_TRUE(fresh) << read(stdout_path());
  EXPECT_EQ(testing::invoke(*fresh, "get_app_info")["version"], "1.2.11");
  EXPECT_EQ(testing::invoke(*fresh, "get_update_status")["current"], "1.2.11");
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
  // The old folder is cleared away once the new version has started.
  EXPECT_TRUE(testing::wait_until([&] { return !fs::exists(home_ / "opt" / ".velk.old"); }, 20s));
}

}  // namespace
}  // namespace velk::app
