// Pictures from the chat agent in the built program: the agent's generate_image step takes the
// route its settings choose, and the provider (a loopback stub) gets the request as it expects it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "process/program_harness.hpp"
#include "shared/signatures.hpp"
#include "testkit/cloud_stub.hpp"
#include "testkit/stub_server.hpp"
#include "util/build_values.hpp"
#include "vault/vault.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

constexpr const char* kSubmit = "/higgsfield-ai/soul/standard";

class MediaProcess : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-media"));
    use_cloud("http://127.0.0.1:9");
    env_.push_back("VELK_ENDPOINT_HIGGSFIELD=" + provider_.base_url());
  }
  std::string output() const { return testing::read_file(stdout_path()) + testing::read_file(log_path()); }
  // The maker's cloud at `url` in place of the fixture's unreachable one.
  void use_cloud(const std::string& url) {
    std::erase_if(env_, [](const std::string& v) { return v.starts_with("VELK_CLOUD_URL="); });
    env_.push_back("VELK_CLOUD_URL=" + url);
  }
  // The program, its page, and the scripted model for its agent.
  std::optional<Page> start_with_model() {
    spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
    auto page = page_address(0);
    if (page) testing::use_stub_model(*page, model_.base_url(), "1:stub-model");
    return page;
  }

  // One task whose single step is `tool` with `input`; the step's output and ok flag.
  std::pair<std::string, bool> one_step(const Page& page, const std::string& tool, const std::string& input) {
    model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(
        "Thought: make it\nAction: " + tool + "\nAction Input: " + input)));
    model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer("Thought: done\nFinal Answer: ok")));
    invoke(page, "start_agent_task", {{"prompt", "Make a picture"}, {"chat", "c-media"}, {"history", json::array()}});
    EXPECT_TRUE(testing::wait_until([&] { return invoke(page, "get_agent_state")["status"] == "completed"; }, 30s, 20ms))
        << invoke(page, "get_agent_state").dump();
    for (const auto& step : invoke(page, "get_agent_steps"))
      if (step["tool"] == tool) return {step["output"].get<std::string>(), step["ok"].get<bool>()};
    ADD_FAILURE() << "no " << tool << " step";
    return {"", false};
  }

  testkit::OllamaStub model_;
  testkit::StubServer provider_;
};

TEST_F(MediaProcess, TheAgentsPictureStepTakesTheRouteOfItsSettings) {
  auto page = start_with_model();
  ASSERT_TRUE(page) << output();

  // No key and no hosted plan: the agent learns that no key is stored; nothing is sent.
  auto [no_key, no_key_ok] = one_step(*page, "generate_image", "a lighthouse ::: 16:9");
  EXPECT_FALSE(no_key_ok);
  EXPECT_EQ(no_key, "No Higgsfield key stored (Settings → AI → Provider keys).");

  // The user's key: the submission carries it, a fresh idempotency key and the options; the
  // provider's refusal reaches the agent as its text.
  invoke(*page, "set_settings", {{"patch", {{"api_keys", {{"higgsfield", "Key kid:ksecret"}}}}}});
  provider_.script("POST", kSubmit, testkit::json_reply({{"detail", "no credits left"}}, 402));
  auto [refused, refused_ok] = one_step(*page, "generate_image", "a lighthouse ::: 16:9");
  EXPECT_FALSE(refused_ok);
  EXPECT_TRUE(refused.starts_with("Higgsfield: not enough credit (no credits left).")) << refused;
  auto sent = provider_.requests_to(kSubmit);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Key kid:ksecret");
  EXPECT_EQ(sent[0].header("idempotency-key").size(), 36u);
  EXPECT_EQ(sent[0].json()["aspect_ratio"], "16:9");

  // Only local models: pictures are refused before any provider is asked.
  invoke(*page, "set_settings", {{"patch", {{"routing_mode", "local"}}}});
  auto [local, local_ok] = one_step(*page, "generate_image", "a lighthouse");
  EXPECT_FALSE(local_ok);
  EXPECT_EQ(local, "Not available while only the local AI works: images and videos are made by a cloud service.");
  EXPECT_EQ(provider_.requests_to(kSubmit).size(), 1u);

  EXPECT_EQ(testing::post(*page, "/quit", json())->status, 200);
  EXPECT_EQ(testing::wait_exit(started_.front()), 0) << output();
}

TEST_F(MediaProcess, AHostedPictureLandsInTheMediaFolderAndTheChatCanShowIt) {
  // The hosted plan covers pictures (its OpenRouter access); its media service answers one file.
  testkit::CloudLinkStub cloud;
  cloud.serve_account();
  cloud.with_account([](auto& a) {
    a.me = {{"plan", "ai_pro"}, {"email", "ada@example.org"}};
    a.ai_status = {{"active", true}, {"plan", "ai_pro"}, {"providers", {"openrouter"}}};
  });
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels of a lighthouse";
  cloud.on("POST", "/api/ai/media", [&](const testkit::RecordedRequest&) {
    return testkit::json_reply({{"ext", "png"}, {"model", "stub-painter"}, {"files", {vault::base64_encode(png)}}});
  });
  use_cloud(cloud.base_url());
  env_.push_back("VELK_CLOUD_TIME_PERCENT=1");
  auto page = start_with_model();
  ASSERT_TRUE(page) << output();
  ASSERT_EQ(invoke(*page, "cloud_login"), cloud.base_url() + "/verify");
  ASSERT_TRUE(testing::wait_until([&] { return invoke(*page, "cloud_status")["logged_in"] == true; }, 30s));
  ASSERT_EQ(invoke(*page, "velk_ai_status")["source"], "velk") << output();

  auto [done, ok] = one_step(*page, "generate_image", "a lighthouse at dusk ::: 16:9");
  ASSERT_TRUE(ok) << done;
  auto sent = cloud.requests_to("/api/ai/media");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + cloud.account().token);
  EXPECT_EQ(sent[0].json(), (json{{"kind", "image"}, {"prompt", "a lighthouse at dusk"}, {"aspect", "16:9"}}));
  // The answer names the saved file; it is in the sandbox and the window gets it back.
  const std::string folder = "/home/velk/workspace/media/";
  const auto at = done.find(folder + "bild-");
  ASSERT_NE(at, std::string::npos) << done;
  const std::string path = done.substr(at, done.find('\n', at) - at);
  EXPECT_TRUE(path.ends_with(".png")) << path;
  EXPECT_TRUE(done.starts_with("Done with stub-painter. Saved in the sandbox:\n" + path)) << done;
  json shown = invoke(*page, "media_preview", {{"path", path}});
  EXPECT_EQ(shown["name"], path.substr(folder.size()));
  EXPECT_EQ(shown["mime"], "image/png");
  EXPECT_EQ(vault::base64_decode(shown["data"].get<std::string>()).value(), png);

  // The window sees the media folder's pictures and videos only.
  const std::pair<std::string, std::string> refused[] = {
      {"/home/velk/workspace/notes.png", "outside the media folder"},
      {folder + "deeper/x.png", "outside the media folder"},
      {folder + "notes.txt", "not a picture or video"},
  };
  for (const auto& [asked, error] : refused)
    EXPECT_EQ(invoke(*page, "media_preview", {{"path", asked}}, 422)["error"], error) << asked;
  EXPECT_EQ(invoke(*page, "media_preview", {{"path", folder + "../../.ssh/id.png"}}, 422).count("error"), 1u);

  // With the user's own key the provider is asked; a status address on another host is not followed.
  invoke(*page, "set_settings", {{"patch", {{"api_keys", {{"higgsfield", "Key kid:ksecret"}}}}}});
  provider_.script("POST", kSubmit,
                   testkit::json_reply({{"request_id", "r-1"}, {"status_url", "http://127.0.0.2:9/requests/r-1/status"}}));
  auto [elsewhere, elsewhere_ok] = one_step(*page, "generate_image", "a lighthouse");
  EXPECT_FALSE(elsewhere_ok);
  EXPECT_EQ(elsewhere, "Higgsfield gave a status address on another host (127.0.0.2); it was not followed.");
  EXPECT_EQ(provider_.requests_to("/requests/r-1/status").size(), 0u);
  // Nor is a finished file on another host fetched into the sandbox.
  provider_.script("POST", kSubmit, testkit::json_reply({{"request_id", "r-2"}}));
  provider_.script("GET", "/requests/r-2/status",
                   testkit::json_reply({{"status", "completed"},
                                        {"images", json::array({{{"url", "https://files.elsewhere.example/r-2.png"}}})}}));
  auto [foreign, foreign_ok] = one_step(*page, "generate_image", "a lighthouse");
  EXPECT_FALSE(foreign_ok);
  EXPECT_EQ(foreign, "Result https://files.elsewhere.example/r-2.png could not be downloaded: it is on another host "
                     "(files.elsewhere.example); only Higgsfield's own hosts are fetched.");

  EXPECT_EQ(testing::post(*page, "/quit", json())->status, 200);
  EXPECT_EQ(testing::wait_exit(started_.front()), 0) << output();
}

TEST_F(MediaProcess, ARenderCommandWaitsForItsSlotInTheQueue) {
  testkit::StubServer queue;
  queue.script("POST", "/api/zorv/slot", testkit::json_reply({{"position", 0}}));
  queue.script("POST", "/api/zorv/release", testkit::json_reply(json::object()));
  env_.push_back("VELK_ZORV_QUEUE=" + queue.base_url());
  env_.push_back("VELK_HEADLESS_TOKEN=render-token");
  auto page = start_with_model();
  ASSERT_TRUE(page) << output();

  // An ordinary command of the video tool asks for nothing; its export takes a slot, runs at
  // lowered priority and gives the slot back.
  auto niceness = [](const std::string& out, const std::string& mark) {
    const auto at = out.find(mark);
    return at == std::string::npos ? -100 : std::atoi(out.c_str() + at + mark.size());
  };
  auto [listed, listed_ok] = one_step(*page, "run_command", "clipzorv-cli --list-presets export x ; echo \"niceness $(nice)\"");
  EXPECT_TRUE(listed_ok) << listed;
  EXPECT_EQ(queue.requests_to("/api/zorv/slot").size(), 0u);
  auto [exported, exported_ok] =
      one_step(*page, "run_command", "clipzorv-cli demo export out.mp4 2>/dev/null || echo \"niceness $(nice)\"");
  EXPECT_TRUE(exported_ok) << exported;
  EXPECT_EQ(niceness(exported, "niceness "), std::min(19, niceness(listed, "niceness ") + 10)) << listed << exported;
  auto slots = queue.requests_to("/api/zorv/slot");
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].header("authorization"), "Bearer render-token");
  EXPECT_TRUE(testing::wait_until([&] { return queue.requests_to("/api/zorv/release").size() == 1; }));

  EXPECT_EQ(testing::post(*page, "/quit", json())->status, 200);
  EXPECT_EQ(testing::wait_exit(started_.front()), 0) << output();
}

TEST_F(MediaProcess, TheCreativeAppsManifestIsFetchedAtStartAndKeptOnlyWhenItsSignatureHolds) {
  shared::Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(7 + 3 * i);
  const std::string manifest = R"({"created":"2026-11-02","apps":[{"package":"zorv-photo","version":"0.21.0",)"
                               R"("url":"https://github.com/zorvo-app/zorv-photo/releases/download/v0.21.0/p.deb","sha256":")" +
                               std::string(64, 'a') + R"("}]})";
  testkit::StubServer cloud;
  cloud.script("GET", "/api/zorv/manifest",
               testkit::json_reply({{"manifest", manifest}, {"signature", shared::sign_hex(seed, manifest)}}));
  use_cloud(cloud.base_url());
  // The program takes a test's own signing key only when it is a test build.
  ASSERT_TRUE(util::test_build());
  env_.push_back("VELK_SANDBOX_IMAGE_KEY=" + shared::public_key_hex(seed));
  const auto cache = home_ / ".velk" / "zorvo-manifest.json";

  // A good signature: the start fetches it and the cache holds it.
  spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  auto page = page_address(0);
  ASSERT_TRUE(page) << output();
  ASSERT_TRUE(testing::wait_until([&] { return output().find("Signiertes Manifest vom 2026-11-02") != std::string::npos; }, 30s))
      << output();
  const std::string kept = testing::read_file(cache);
  EXPECT_EQ(json::parse(kept)["manifest"], manifest);
  EXPECT_EQ(testing::post(*page, "/quit", json())->status, 200);
  EXPECT_EQ(testing::wait_exit(started_.front()), 0) << output();

  // The next start is answered with a changed manifest under the old signature: refused, the
  // cached copy stays as it was.
  const std::size_t printed = testing::read_file(stdout_path()).size();
  std::string tampered = manifest;
  tampered.replace(tampered.find("0.21.0"), 6, "0.99.0");
  cloud.script("GET", "/api/zorv/manifest",
               testkit::json_reply({{"manifest", tampered}, {"signature", shared::sign_hex(seed, manifest)}}));
  spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  page = page_address(printed);
  ASSERT_TRUE(page) << output();
  ASSERT_TRUE(testing::wait_until([&] { return output().find("Manifest abgelehnt") != std::string::npos; }, 30s)) << output();
  EXPECT_EQ(testing::read_file(cache), kept);
  EXPECT_EQ(cloud.requests_to("/api/zorv/manifest").size(), 2u);
  EXPECT_EQ(testing::post(*page, "/quit", json())->status, 200);
  EXPECT_EQ(testing::wait_exit(started_.back()), 0) << output();
}

}  // namespace
}  // namespace velk::app
