// Dictation in the built program, driven over its bridge: the provider the window shows follows
// the stored keys, a real spoken recording reaches the user's provider (a loopback stub) as the
// provider expects it, with the active project's name as a hint, failures come back as the texts
// the window translates, and the microphone report reads the sound server (a stub of pactl).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>

#include "process/program_harness.hpp"
#include "speech/portal_stub.hpp"
#include "testkit/provider_stubs.hpp"
#include "testkit/speech_audio.hpp"
#include "testkit/stub_server.hpp"
#include "vault/vault.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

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
  // The desktop portal's permission store holds a refusal for programs outside a sandbox.
  std::optional<speech::testing::PortalBus> portal(std::in_place, speech::PortalPermissions{{"", {"no"}}});
  ASSERT_TRUE(portal->ready()) << "dbus-daemon is required (installed by the set-up)";
  env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + portal->address());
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
  // A saved key brings its provider's model list; nothing else reaches Gemini.
  for (const auto& r : gemini.requests()) EXPECT_TRUE(r.path.ends_with("/models")) << r.method << " " << r.path;

  // Realtime voice needs the user's own OpenAI key; the call trades the window's offer for the
  // provider's answer. A key of blanks is none.
  keys({{"openai", "   "}});
  EXPECT_EQ(invoke(*page, "realtime_available"), false);
  EXPECT_EQ(invoke(*page, "realtime_connect", {{"offer", "v=0 offer"}, {"lang", "en"}}, 422)["error"],
            "Real-time voice needs an own OpenAI key.");
  keys({{"openai", "o-key"}});
  invoke(*page, "save_profile", {{"text", "Likes short answers."}});
  EXPECT_EQ(invoke(*page, "realtime_available"), true);
  openai.script("POST", "/v1/realtime/client_secrets", testkit::json_reply({{"value", "ek-live"}}));
  testkit::Reply sdp;
  sdp.content_type = "application/sdp";
  sdp.chunks = {"v=0 answer from the stub"};
  openai.script("POST", "/v1/realtime/calls", sdp);
  EXPECT_EQ(invoke(*page, "realtime_connect", {{"offer", "v=0 offer"}, {"lang", "en"}}), "v=0 answer from the stub");
  auto secret = openai.requests_to("/v1/realtime/client_secrets");
  ASSERT_EQ(secret.size(), 1u);
  EXPECT_EQ(secret[0].header("authorization"), "Bearer o-key");
  const std::string persona = secret[0].json()["session"]["instructions"];
  EXPECT_NE(persona.find("Speak English unless"), std::string::npos) << persona;
  EXPECT_TRUE(persona.ends_with("\n\nWhat you know about the user:\nLikes short answers.")) << persona;
  auto calls = openai.requests_to("/v1/realtime/calls");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("authorization"), "Bearer ek-live");
  EXPECT_EQ(calls[0].body, "v=0 offer");

  // The microphone report reads the sound server and the portal's stored answer.
  EXPECT_EQ(invoke(*page, "mic_privacy").dump(),
            R"({"app":"deny","desktop_apps":"unknown","device":"allow","supported":true,"user":"deny"})");
  EXPECT_EQ(portal->asked(), std::vector<std::string>{"devices/microphone"});
  // The portal alone still tells something; with neither the report says this computer cannot tell.
  std::ofstream(home_ / "bin" / "pactl", std::ios::trunc) << "#!/bin/sh\nexit 1\n";
  EXPECT_EQ(invoke(*page, "mic_privacy").dump(),
            R"({"app":"deny","desktop_apps":"unknown","device":"unknown","supported":true,"user":"unknown"})");
  portal.reset();
  EXPECT_EQ(invoke(*page, "mic_privacy").dump(),
            R"({"app":"unknown","desktop_apps":"unknown","device":"unknown","supported":false,"user":"unknown"})");

  EXPECT_EQ(testing::post(*page, "/quit", json())->status, 200);
  EXPECT_EQ(testing::wait_exit(started_.front()), 0) << output();
}

// The local voice in the built program: the voice folder in the sandbox holds an installed engine
// (a stand-in module that speaks with espeak-ng), and speak_local answers with its WAV audio.
class VoiceProcess : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-voice"));
    env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
  }
  // The voice folder of an installed engine, packed: a virtual environment as `python3 -m venv`
  // makes it (its interpreter a link to the system's, which an isolated start still reads the
  // environment's own packages with), the stand-in module among those packages, the ready mark
  // and one voice's files.
  std::string installed_voice_folder() {
    namespace fs = std::filesystem;
    const auto voice = home_ / "voice-src";
    std::string version;
    if (FILE* p = ::popen("python3 -I -c 'import sys; print(\"%d.%d\" % sys.version_info[:2])'", "r")) {
      char buf[32] = {};
      if (std::fgets(buf, sizeof buf, p)) version = buf;
      ::pclose(p);
    }
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) version.pop_back();
    EXPECT_FALSE(version.empty());
    const auto packages = voice / "venv" / "lib" / ("python" + version) / "site-packages";
    fs::create_directories(voice / "venv" / "bin");
    fs::create_directories(packages / "piper");
    fs::create_directories(voice / "voices");
    fs::copy_file(VOICE_TESTDATA "/piper/__init__.py", packages / "piper" / "__init__.py");
    fs::create_symlink("/usr/bin/python3", voice / "venv" / "bin" / "python");
    std::ofstream(voice / "venv" / "pyvenv.cfg")
        << "home = /usr/bin\ninclude-system-site-packages = false\nversion = " << version << "\n";
    std::ofstream(voice / "ready");
    std::ofstream(voice / "voices" / "en_US-lessac-medium.onnx") << "model";
    std::ofstream(voice / "voices" / "en_US-lessac-medium.onnx.json") << "{}";
    const auto tar = home_ / "voice.tar";
    const std::string pack = "tar -C '" + voice.string() + "' -cf '" + tar.string() + "' .";
    EXPECT_EQ(std::system(pack.c_str()), 0) << pack;
    return testing::read_file(tar);
  }
  std::string output() const { return testing::read_file(stdout_path()) + testing::read_file(log_path()); }

  // The processes below `root` whose command line names the voice's service program.
  static std::vector<pid_t> services_below(pid_t root) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> command;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      std::string stat = testing::read_file(entry.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      parent[pid] = ppid;
      command[pid] = testing::read_file(entry.path() / "cmdline");
    }
    std::vector<pid_t> found;
    for (const auto& [pid, cmd] : command) {
      if (cmd.find("velk-voice.py") == std::string::npos) continue;
      for (pid_t up = parent[pid]; up > 1; up = parent[up])
        if (up == root) {
          found.push_back(pid);
          break;
        }
    }
    return found;
  }
};

TEST_F(VoiceProcess, SpeakLocalAnswersWithTheServiceAndRestartsAKilledOne) {
  const pid_t program = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  auto page = page_address(0);
  ASSERT_TRUE(page) << output();
  auto speak = [&](const std::string& text) {
    return invoke(*page, "speak_local", {{"text", text}, {"lang", "en-US"}}).get<std::string>();
  };
  EXPECT_EQ(speak("   "), "");

  // The engine's folder goes into the sandbox as its user would have installed it.
  invoke(*page, "set_settings", {{"patch", {{"desktop_file_exchange", true}}}});
  invoke(*page, "upload_tar_to_folder",
         {{"dir", "/home/velk/.local/share/velk/voice"}, {"dataB64", vault::base64_encode(installed_voice_folder())}});

  // Once the sandbox is known to be ready, the service answers with its audio.
  std::string first;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        invoke(*page, "get_sandbox_status");
        first = speak("the local voice speaks");
        return !first.empty();
      },
      120s, 250ms))
      << output();
  EXPECT_TRUE(testkit::looks_like_wav(vault::base64_decode(first).value()));

  // The service stays loaded between calls; killed, it is replaced by the very next call.
  auto services = services_below(program);
  ASSERT_FALSE(services.empty()) << output();
  for (pid_t pid : services) ::kill(pid, SIGKILL);
  const std::string again = speak("spoken again after the service died");
  EXPECT_TRUE(testkit::looks_like_wav(vault::base64_decode(again).value_or(""))) << output();
  auto replaced = services_below(program);
  ASSERT_FALSE(replaced.empty());
  for (pid_t pid : replaced) EXPECT_EQ(std::count(services.begin(), services.end(), pid), 0) << pid;

  EXPECT_EQ(testing::post(*page, "/quit", json())->status, 200);
  EXPECT_EQ(testing::wait_exit(started_.front()), 0) << output();
}

// A build without the voice engine's pinned digests cannot install the local voice: speak_local
// says so instead of answering no audio, and nothing is installed in the sandbox.
TEST_F(VoiceProcess, SpeakLocalSaysWhyTheVoiceCannotBeInstalled) {
  spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  auto page = page_address(0);
  ASSERT_TRUE(page) << output();
  json answer;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        invoke(*page, "get_sandbox_status");
        auto res = testing::post(*page, "/invoke/speak_local", {{"text", "hello"}, {"lang", "en"}});
        if (!res || res->status == 200) return false;
        answer = json::parse(res->body, nullptr, false);
        return true;
      },
      120s, 250ms))
      << output();
  EXPECT_EQ(answer["error"],
            "The local voice cannot be set up in this build: this build has no pinned digests for the voice engine.")
      << answer.dump();
  EXPECT_FALSE(std::filesystem::exists(home_ / ".velk" / "sandbox" / "home" / "velk" / ".local" / "share" / "velk" /
                                       "voice" / "venv"));
  EXPECT_EQ(testing::post(*page, "/quit", json())->status, 200);
  EXPECT_EQ(testing::wait_exit(started_.front()), 0) << output();
}

// Talk mode in the built program, one turn the way the window drives it: the user's spoken words
// are transcribed by their provider (a loopback stub), handed to the agent as a spoken turn with
// the camera picture the window stored, the scripted model acts once in the real sandbox and
// answers, the answer and the task it offers reach the window, the local voice says the answer,
// and the next turn stops on the cancel command.
class TalkProcess : public VoiceProcess {
 protected:
  void SetUp() override {
    VoiceProcess::SetUp();
    model.script("GET", testkit::kOpenRouterModelsPath,
                 testkit::openrouter_models_reply(
                     {testkit::openrouter_model("openai/gpt-4.1", "0.000002", "0.000008", 1'047'576, 5)}));
    model.script("GET", testkit::kOpenRouterKeyPath, testkit::openrouter_key_reply(false));
    env_.push_back("VELK_ENDPOINT_OPENAI=" + openai.base_url());
    env_.push_back("VELK_ENDPOINT_OPENROUTER=" + model.base_url());
    for (const char* name : {"GEMINI", "CEREBRAS", "MISTRAL", "GITHUB", "ANTHROPIC", "XAI"})
      env_.push_back(std::string("VELK_ENDPOINT_") + name + "=http://127.0.0.1:9");
  }
  // The text of a chat message, whether plain or in parts (with a picture).
  static std::string text_of(const json& message) {
    const json& content = message["content"];
    if (content.is_string()) return content;
    std::string text;
    for (const auto& part : content)
      if (part.value("type", "") == "text") text += part.value("text", "");
    return text;
  }
  testkit::StubServer openai;
  testkit::OpenRouterStub model;
};

TEST_F(TalkProcess, OneSpokenTurnIsTranscribedAnsweredSpokenAndTheNextStopsOnCancel) {
  spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  auto page = page_address(0);
  ASSERT_TRUE(page) << output();
  invoke(*page, "set_settings",
         {{"patch",
           {{"api_keys", {{"openai", "o-key"}, {"openrouter", "sk-or-test"}}},
            {"paid_enabled", true},
            {"paid_provider", "openrouter"},
            {"paid_model", "openai/gpt-4.1"},
            {"native_tools", false},
            {"notifications", false},
            {"announce_secs", 0},
            {"next_suggestions", false},
            {"desktop_file_exchange", true}}}});
  invoke(*page, "set_chat_choice", {{"model", "3:openai/gpt-4.1"}, {"effort", "high"}});
  invoke(*page, "upload_tar_to_folder",
         {{"dir", "/home/velk/.local/share/velk/voice"}, {"dataB64", vault::base64_encode(installed_voice_folder())}});
  testing::EventReader events(*page, {{"X-Velk-Token", page->token}});
  ASSERT_TRUE(testing::wait_until([&] { return events.seen(": connected\n\n"); }));

  // The window heard the user and has the words transcribed.
  auto spoken = testkit::spoken_wav("write down that we talked");
  ASSERT_TRUE(spoken) << spoken.error();
  openai.script("POST", kUpload, testkit::json_reply({{"text", "write down that we talked"}}));
  const json words = invoke(*page, "transcribe_audio", {{"wav", vault::base64_encode(*spoken)}, {"lang", "en"}});
  ASSERT_EQ(words, "write down that we talked");

  // The camera picture goes with the turn; the spoken turn acts in the sandbox and answers.
  EXPECT_TRUE(invoke(*page, "set_talk_image", {{"image", "data:image/png;base64,iVBORw0KGgo="}}).is_null());
  testkit::Reply act = testkit::stream_text({"Moment, I write", " it down.\nDO run_command: printf 'we talked' > talk.txt"},
                                            testkit::OpenRouterStub::usage(40, 12, 0.0001));
  testkit::Reply done = testkit::stream_text({"It is written down.", " Shall I tidy up too?", "\nSTART: tidy the workspace"},
                                             testkit::OpenRouterStub::usage(40, 12, 0.0001));
  done.chunk_delay = 200ms;
  model.push(act);
  model.push(done);
  invoke(*page, "start_agent_task",
         {{"prompt", "[velk:talk]\n\n" + words.get<std::string>()}, {"chat", "c-talk"}, {"history", json::array()}});
  ASSERT_TRUE(testing::wait_until([&] { return invoke(*page, "get_agent_state")["status"] == "completed"; }, 60s))
      << invoke(*page, "get_agent_state").dump() << output();
  json state = invoke(*page, "get_agent_state");
  EXPECT_EQ(state["answer"], "Moment, I write it down. It is written down. Shall I tidy up too?");
  EXPECT_EQ(state["talk_task"], "tidy the workspace");
  EXPECT_EQ(testing::read_file(home_ / ".velk" / "sandbox" / "home" / "velk" / "workspace" / "talk.txt"), "we talked");
  json steps = invoke(*page, "get_agent_steps");
  std::size_t actions = 0;
  for (const auto& st : steps)
    if (st["kind"] == "action") {
      ++actions;
      EXPECT_EQ(st["tool"], "run_command");
      EXPECT_EQ(st["ok"], true) << st.dump();
    }
  EXPECT_EQ(actions, 1u) << steps.dump();
  auto sent = model.chat_requests();
  ASSERT_EQ(sent.size(), 2u);
  const json first = sent[0].json();
  EXPECT_EQ(first["stream"], true);
  EXPECT_TRUE(text_of(first["messages"][0]).starts_with("You are VELK, talking with the user by voice"));
  EXPECT_TRUE(text_of(first["messages"].back()).starts_with("write down that we talked\n\n[The user's camera is on:"))
      << first["messages"].back().dump();

  // The window saw the spoken text grow before the answer and the offered task with the end.
  ASSERT_TRUE(testing::wait_until([&] { return events.seen("tidy the workspace"); }, 10s));
  std::vector<json> evs = testing::stream_events(events.received(), "agent-event");
  std::ptrdiff_t last_delta = -1, answer_at = -1;
  for (std::size_t i = 0; i < evs.size(); ++i) {
    if (evs[i]["kind"] == "delta") {
      last_delta = static_cast<std::ptrdiff_t>(i);
      EXPECT_EQ(evs[i]["data"]["answer"].get<std::string>().find("DO "), std::string::npos) << evs[i].dump();
    }
    if (evs[i]["kind"] == "answer" && answer_at < 0) answer_at = static_cast<std::ptrdiff_t>(i);
  }
  ASSERT_GE(last_delta, 0) << events.received();
  EXPECT_LT(last_delta, answer_at);

  // The local voice says the answer.
  std::string audio;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        audio = invoke(*page, "speak_local", {{"text", state["answer"]}, {"lang", "en-US"}}).get<std::string>();
        return !audio.empty();
      },
      120s, 250ms))
      << output();
  EXPECT_TRUE(testkit::looks_like_wav(vault::base64_decode(audio).value_or("")));

  // The next turn waits for the model; the cancel command ends it, and the picture served once.
  testkit::Reply slow = testkit::stream_text({"Too late."}, testkit::OpenRouterStub::usage(40, 12, 0.0001));
  slow.head_delay = 10s;
  model.push(slow);
  invoke(*page, "start_agent_task", {{"prompt", "[velk:talk]\n\nand now a long story"}, {"chat", "c-talk"}});
  ASSERT_TRUE(testing::wait_until([&] { return model.chat_requests().size() == 3; }, 30s)) << output();
  EXPECT_EQ(text_of(model.chat_requests()[2].json()["messages"].back()), "and now a long story");
  invoke(*page, "cancel_agent_task");
  ASSERT_TRUE(testing::wait_until([&] { return invoke(*page, "get_agent_state")["status"] == "cancelled"; }, 8s));
  EXPECT_EQ(invoke(*page, "get_agent_state")["answer"], "Task cancelled.");

  events.stop();
  EXPECT_EQ(testing::post(*page, "/quit", json())->status, 200);
  EXPECT_EQ(testing::wait_exit(started_.front()), 0) << output();
}

}  // namespace
}  // namespace velk::app
