// Dictation in the built program, driven over its bridge: the provider the window shows follows
// the stored keys, a real spoken recording reaches the user's provider (a loopback stub) as the
// provider expects it, with the active project's name as a hint, failures come back as the texts
// the window translates, and the microphone report reads the sound server (a stub of pactl).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/program_harness.hpp"
#include "testkit/speech_audio.hpp"
#include "testkit/stub_server.hpp"
#include "vault/vault.hpp"

namespace velk::app {
namespace {

using nlohmann::json;
using testing::invoke;

constexpr const char* kUpload = "/v1/audio/transcriptions";

class SpeechProcess : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-speech", true));
    // The sound server's client: one capture device, muted.
    const auto pactl = home_ / "bin" / "pactl";
    std::ofstream(pactl) << "#!/bin/sh\ncase \"$1\" in\n"
                            "  list) printf '1\\talsa_input.usb-mic\\tPipeWire\\ts16le 1ch 48000Hz\\tIDLE\\n' ;;\n"
                            "  get-source-mute) echo 'Mute: yes' ;;\n  *) exit 1 ;;\nesac\n";
    std::filesystem::permissions(pactl, std::filesystem::perms::owner_all);
    env_.push_back("VELK_TEST_NO_SANDBOX=1");
    env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
    env_.push_back("VELK_ENDPOINT_OPENAI=" + openai.base_url());
    env_.push_back("VELK_ENDPOINT_GEMINI=" + gemini.base_url());
    for (const char* name : {"CEREBRAS", "MISTRAL", "GITHUB", "ANTHROPIC", "XAI"})
      env_.push_back(std::string("VELK_ENDPOINT_") + name + "=http://127.0.0.1:9");
    auto spoken = testkit::spoken_wav("open the quarterly report");
    ASSERT_TRUE(spoken) << spoken.error();
    recording = *spoken;
  }
  std::string output() const { return testing::read_file(stdout_path()) + testing::read_file(log_path()); }
  void keys(const json& api_keys) { invoke(*page, "set_settings", {{"patch", {{"api_keys", api_keys}}}}); }

  testkit::StubServer openai, gemini;
  std::string recording;
  std::optional<testing::Page> page;
};

TEST_F(SpeechProcess, DictationFollowsTheKeysAndReachesTheProvider) {
  spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  page = page_address(0);
  ASSERT_TRUE(page) << output();
  const std::string wav = "\n" + vault::base64_encode(recording) + "  ";

  // No key and no hosted plan: no provider, no server voice, dictation refused.
  EXPECT_TRUE(invoke(*page, "speech_provider").is_null());
  EXPECT_EQ(invoke(*page, "speak_server", {{"text", "Hallo"}, {"lang", "de"}}), "");
  EXPECT_EQ(invoke(*page, "transcribe_audio", {{"wav", wav}, {"lang", "en"}}, 422), (json{{"error", "stt_no_key"}}));

  // A key of blanks counts as none; the first present key in the fixed order serves.
  keys({{"gemini", "   "}, {"openai", "o-key"}});
  EXPECT_EQ(invoke(*page, "speech_provider"), "openai");
  invoke(*page, "create_project", {{"name", "Fjordline Atlas"}, {"description", ""}, {"activate", true}});
  openai.script("POST", kUpload, testkit::json_reply({{"text", "  open the quarterly report \n"}}));
  EXPECT_EQ(invoke(*page, "transcribe_audio", {{"wav", wav}, {"lang", "en"}}), "open the quarterly report");
  auto sent = openai.requests_to(kUpload);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer o-key");
  auto parts = testkit::form_parts(sent[0].header("content-type"), sent[0].body);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].body, recording);
  EXPECT_TRUE(testkit::looks_like_wav(parts[1].body));
  EXPECT_EQ(parts[2].body, "en");
  EXPECT_EQ(parts[3].name, "prompt");
  EXPECT_NE(parts[3].body.find("Fjordline Atlas"), std::string::npos) << parts[3].body;

  // The provider's own failure passes through; bad audio never reaches it.
  openai.script("POST", kUpload, testkit::json_reply({{"error", {{"message", "quota exceeded"}}}}, 429));
  EXPECT_EQ(invoke(*page, "transcribe_audio", {{"wav", wav}, {"lang", "en"}}, 422),
            (json{{"error", "stt_failed: quota exceeded"}}));
  json bad = invoke(*page, "transcribe_audio", {{"wav", "not base64!"}, {"lang", "en"}}, 422);
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("stt_failed: ")) << bad;
  std::string big(4'194'305, 'x');
  EXPECT_EQ(invoke(*page, "transcribe_audio", {{"wav", vault::base64_encode(big)}, {"lang", "en"}}, 422),
            (json{{"error", "stt_failed: recording too long"}}));
  EXPECT_EQ(openai.requests_to(kUpload).size(), 2u);

  // Gemini goes first once its key is there; only local models: nothing serves.
  keys({{"gemini", "g-key"}});
  EXPECT_EQ(invoke(*page, "speech_provider"), "gemini");
  invoke(*page, "set_settings", {{"patch", {{"routing_mode", "local"}}}});
  EXPECT_TRUE(invoke(*page, "speech_provider").is_null());
  EXPECT_EQ(invoke(*page, "transcribe_audio", {{"wav", wav}, {"lang", "en"}}, 422), (json{{"error", "stt_no_key"}}));
  EXPECT_EQ(gemini.request_count(), 0u);

  // The microphone report reads the sound server.
  EXPECT_EQ(invoke(*page, "mic_privacy").dump(),
            R"({"app":"unknown","desktop_apps":"unknown","device":"allow","supported":true,"user":"deny"})");

  EXPECT_EQ(testing::post(*page, "/quit", json())->status, 200);
  EXPECT_EQ(testing::wait_exit(started_.front()), 0) << output();
}

}  // namespace
}  // namespace velk::app
