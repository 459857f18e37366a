#include "voice/voice.hpp"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>

#include <sstream>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "i18n/i18n.hpp"
#include "testkit/speech_audio.hpp"
#include "vault/vault.hpp"

extern char** environ;

namespace velk::voice {
namespace {

using namespace std::chrono_literals;

// The test service of ours (real WAV audio from espeak-ng) started with piped streams in a
// process group of its own, as the sandbox starts the real one.
std::expected<Host::Started, std::string> start_local(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::unexpected(std::string("spawn"));
  }
  return Host::Started{pid, in[1], out[0]};
}

// Polls until `done` holds, for at most two minutes (python's start on a loaded machine).
bool testing_wait(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

const std::vector<std::string> kLineService = {"python3", VOICE_TESTDATA "/line_service.py"};

std::unique_ptr<VoiceService> line_service() {
  auto s = start_local(kLineService);
  if (!s) return nullptr;
  auto service = std::make_unique<VoiceService>(s->pid, s->in, s->out);
  auto ready = service->read_line(120s);
  if (!ready || *ready != "READY") return nullptr;
  return service;
}

TEST(VoiceLines, RealAudioAndEveryBadAnswer) {
  auto service = line_service();
  ASSERT_TRUE(service);
  auto wav = exchange(*service, "the local voice speaks", "en_US-lessac-medium");
  ASSERT_TRUE(wav) << wav.error();
  EXPECT_TRUE(testkit::looks_like_wav(*wav));
  // The stream stays in step: a second request after a whole answer.
  auto again = exchange(*service, "again", "de_DE-thorsten-medium");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(testkit::looks_like_wav(*again));

  Times quick;
  quick.answer = 3s;
  quick.body = 300ms;
  struct Case {
    const char* raw;
    const char* error;
  } cases[] = {
      {"ERR voice missing\\n", "ERR voice missing"},
      {"  ERR padded  \\n", "ERR padded"},
      {"OK x\\n", "OK x"},
      {"OK 12abc\\n", "OK 12abc"},
      {"OK -4\\n", "OK -4"},
      {"OK 0\\n", "bad answer of the voice service"},
      {"OK 99999999\\n", "bad answer of the voice service"},
      {"OK 99999999999999999999999\\n", "OK 99999999999999999999999"},
      {"OK +10\\nshort", "timeout"},
      {"HELLO\\n", "HELLO"},
  };
  for (const auto& c : cases) {
    auto fresh = line_service();
    ASSERT_TRUE(fresh);
    auto answer = exchange(*fresh, std::string("raw:") + c.raw, "en_US-lessac-medium", quick);
    ASSERT_FALSE(answer) << c.raw;
    EXPECT_EQ(answer.error(), c.error) << c.raw;
  }
  // A service that ends mid-request.
  auto ending = start_local({"sh", "-c", "echo READY; read line"});
  ASSERT_TRUE(ending);
  VoiceService gone(ending->pid, ending->in, ending->out);
  ASSERT_EQ(gone.read_line(60s).value(), "READY");
  EXPECT_EQ(exchange(gone, "hello", "en_US-lessac-medium", quick).error(), "the voice service ended");
}

// The service program this build carries, with the engine's module replaced by the tests' own
// (it speaks with espeak-ng): requests, refusals and the pin rule for voices that are missing.
TEST(VoiceLines, TheCarriedServiceProgram) {
  const auto folder = std::filesystem::temp_directory_path() / ("velk-voice-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "voices");
  {
    std::ofstream(folder / "velk-voice.py") << service_program();
    std::ofstream(folder / "voices" / "en_US-lessac-medium.onnx") << "model";
    std::ofstream(folder / "voices" / "en_US-lessac-medium.onnx.json") << "{}";
  }
  ::setenv("PYTHONPATH", VOICE_TESTDATA, 1);
  auto started = start_local({"python3", (folder / "velk-voice.py").string(), (folder / "voices").string()});
  ASSERT_TRUE(started);
  VoiceService service(started->pid, started->in, started->out);
  ASSERT_EQ(service.read_line(120s).value(), "READY");
  auto wav = exchange(service, "spoken by the carried program", "en_US-lessac-medium");
  ASSERT_TRUE(wav) << wav.error();
  EXPECT_TRUE(testkit::looks_like_wav(*wav));
  const std::pair<const char*, const char*> refusals[] = {
      {"de_DE-thorsten-medium", "ERR download: voice de_DE-thorsten-medium has no pinned digest in this build"},
      {"../../etc-x-y", "ERR voice: bad voice name"},
      {"plain", "ERR voice: bad voice name"},
  };
  for (const auto& [voice, error] : refusals) EXPECT_EQ(exchange(service, "hello", voice).error(), error) << voice;
  EXPECT_EQ(exchange(service, "   ", "en_US-lessac-medium").error(), "ERR no text");
  // Still in step after the refusals.
  EXPECT_TRUE(exchange(service, "still here", "en_US-lessac-medium").has_value());
  std::filesystem::remove_all(folder);
}

TEST(VoiceLines, VoicesByLanguage) {
  const std::pair<const char*, const char*> cases[] = {
      {"de-DE", "de_DE-thorsten-medium"}, {"es", "es_ES-davefx-medium"}, {"zh-CN", "zh_CN-huayan-medium"},
      {"en-GB", "en_US-lessac-medium"},   {"x", "en_US-lessac-medium"},  {"", "en_US-lessac-medium"},
      {"ja", "en_US-lessac-medium"}};
  for (const auto& [lang, voice] : cases) EXPECT_EQ(voice_for_language(lang), voice) << lang;
}

// A host whose scripts are recorded and answered by `answer`, and whose service is the test's.
struct Recorder {
  std::mutex lock;
  std::vector<std::string> scripts;
  std::function<ScriptRun(const std::string&)> answer;
  Host host() {
    Host h;
    h.sandbox_ready = [] { return true; };
    h.run = [this](std::string_view script, std::chrono::milliseconds) -> std::expected<ScriptRun, std::string> {
      std::lock_guard g(lock);
      scripts.emplace_back(script);
      return answer(std::string(script));
    };
    h.start = [](const std::vector<std::string>&) { return start_local(kLineService); };
    return h;
  }
  std::vector<std::string> seen() {
    std::lock_guard g(lock);
    return scripts;
  }
};

TEST(LocalVoice, SpeaksOnceInstalledAndKeepsTheService) {
  Recorder r;
  r.answer = [](const std::string&) { return ScriptRun{"READY\n", 0}; };
  LocalVoice voice(r.host());
  EXPECT_EQ(voice.speak("   ", "en").value(), "");
  std::string first = voice.speak("hello there", "en").value();
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(testkit::looks_like_wav(vault::base64_decode(first).value()));
  auto pid = voice.service_pid();
  ASSERT_TRUE(pid);
  EXPECT_FALSE(voice.speak("second", "de").value().empty());
  EXPECT_EQ(voice.service_pid(), pid);
  // A service killed between calls is replaced by the next call, which still answers.
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  EXPECT_FALSE(voice.speak("after the kill", "en").value().empty());
  pid = voice.service_pid();
  ASSERT_TRUE(pid);
  // The service's refusal keeps it; a broken stream drops it.
  EXPECT_EQ(voice.speak("raw:ERR busy\\n", "en").value(), "");
  EXPECT_EQ(voice.service_pid(), pid);
  EXPECT_EQ(voice.speak("raw:garbage\\n", "en").value(), "");
  EXPECT_FALSE(voice.service_pid());
  // The check script carries the service program and the pins.
  ASSERT_FALSE(r.seen().empty());
  EXPECT_NE(r.seen()[0].find(vault::base64_encode(service_program())), std::string::npos);
}

TEST(LocalVoice, TheEngineIsInstalledOnlyFromPins) {
  const std::string d(64, 'a');
  struct Case {
    std::string requirements;
    bool installs;
  } cases[] = {{"", false},
               {"  \n", false},
               {"piper-tts==1.8.0 --hash=sha256:" + d + "\n", true},
               // Continued lines, comments and several digests for one requirement.
               {"# engine\npiper-tts==1.8.0 \\\n    --hash=sha256:" + d + " \\\n    --hash=sha256:" +
                    std::string(64, 'B') + "\nnumpy==2.1.0 --hash=sha256:" + d + "  # pulled in\n",
                true},
               {"piper-tts==1.8.0 --hash=sha256:00\n", false},
               {"piper-tts==1.8.0\n", false},
               {"piper-tts==1.8.0 --hash=sha256:" + d + "\nonnxruntime==1.20.0\n", false},
               {"piper-tts==1.7.0 --hash=sha256:" + d + "\n", false},
               {"numpy==2.1.0 --hash=sha256:" + d + "\n", false}};
  for (const auto& c : cases) {
    Recorder r;
    r.answer = [](const std::string& script) {
      return script.find("pip install") != std::string::npos ? ScriptRun{"INSTALLED\n", 0} : ScriptRun{"", 0};
    };
    Host h = r.host();
    h.requirements = c.requirements;
    LocalVoice voice(h);
    auto first = voice.speak("hello", "en");
    ASSERT_TRUE(testing_wait([&] { return !voice.setting_up(); })) << c.requirements;
    EXPECT_EQ(voice.ready(), c.installs);
    if (c.installs) {
      EXPECT_EQ(first.value(), "") << "the set-up runs in the background";
    } else {
      // A build that cannot install says why, at once and on every try, and runs nothing.
      ASSERT_FALSE(first) << c.requirements;
      EXPECT_TRUE(first.error().starts_with("The local voice cannot be set up in this build: ")) << first.error();
      EXPECT_EQ(voice.speak("again", "en").error(), first.error());
    }
    auto scripts = r.seen();
    bool pip = false;
    for (const auto& s : scripts) {
      if (s.find("pip install") == std::string::npos) continue;
      pip = true;
      EXPECT_NE(s.find("--require-hashes"), std::string::npos);
      EXPECT_NE(s.find(vault::base64_encode(c.requirements)), std::string::npos);
    }
    EXPECT_EQ(pip, c.installs) << c.requirements;
  }
}

// A set-up that fails (no network, say) is reported with its reason to the next call; the call
// after that starts a new set-up, so the voice works once it succeeds, without a restart.
TEST(LocalVoice, AFailedSetUpSaysWhyAndALaterTryInstallsAgain) {
  const std::string d(64, 'a');
  Recorder r;
  std::atomic<int> installs{0};
  std::atomic<bool> installed{false};
  r.answer = [&](const std::string& script) {
    if (script.find("pip install") != std::string::npos) {
      if (++installs == 1) return ScriptRun{"Collecting piper-tts==1.8.0\nERROR: network unreachable\n", 1};
      installed = true;
      return ScriptRun{"INSTALLED\n", 0};
    }
    return installed ? ScriptRun{"READY\n", 0} : ScriptRun{"", 0};
  };
  Host h = r.host();
  h.requirements = "piper-tts==1.8.0 --hash=sha256:" + d + "\n";
  LocalVoice voice(h);
  EXPECT_EQ(voice.speak("hello", "en").value(), "") << "the first set-up starts";
  ASSERT_TRUE(testing_wait([&] { return !voice.setting_up(); }));
  auto failed = voice.speak("hello", "en");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "The local voice could not be set up (exit code 1: ERROR: network unreachable). Try again to start a new "
            "set-up.");
  EXPECT_EQ(voice.speak("hello", "en").value(), "") << "a new set-up starts";
  ASSERT_TRUE(testing_wait([&] { return !voice.setting_up(); }));
  EXPECT_EQ(installs.load(), 2);
  auto spoken = voice.speak("hello", "en");
  ASSERT_TRUE(spoken) << spoken.error();
  EXPECT_TRUE(testkit::looks_like_wav(vault::base64_decode(*spoken).value()));
}

// The call that starts a set-up answers "" even when the set-up fails before the call returns (it
// runs on a thread of its own, and a quick failure once beat the call to its answer); the next
// call says why.
TEST(LocalVoice, ASetUpThatFailsAtOnceAnswersTheNextCall) {
  Recorder r;
  r.answer = [](const std::string& script) {
    return script.find("pip install") != std::string::npos ? ScriptRun{"ERROR: network unreachable\n", 1}
                                                           : ScriptRun{"", 0};
  };
  Host h = r.host();
  h.requirements = "piper-tts==1.8.0 --hash=sha256:" + std::string(64, 'a') + "\n";
  for (int round = 0; round < 200; ++round) {
    LocalVoice voice(h);
    auto first = voice.speak("hello", "en");
    ASSERT_TRUE(first) << "round " << round << ": " << first.error();
    EXPECT_EQ(*first, "");
    ASSERT_TRUE(testing_wait([&] { return !voice.setting_up(); }));
    auto second = voice.speak("hello", "en");
    ASSERT_FALSE(second) << "round " << round;
    EXPECT_NE(second.error().find("network unreachable"), std::string::npos) << second.error();
  }
}

// A build that can never install the engine says so, whether or not a sandbox is ready; with pins,
// a call before the sandbox is ready answers empty. Without a sandbox nothing runs there.
TEST(LocalVoice, TheBuildsRefusalComesBeforeTheSandboxIsAsked) {
  const std::string pinned = "piper-tts==1.8.0 --hash=sha256:" + std::string(64, 'b') + "\n";
  struct Case {
    const char* what;
    bool sandbox_ready;
    std::string requirements;
    std::string text;
    bool refused;
  } cases[] = {
      {"no sandbox, no pins", false, "", "hello", true},
      {"a sandbox, no pins", true, "", "hello", true},
      {"no sandbox, pins", false, pinned, "hello", false},
  };
  i18n::set_current_language(i18n::Lang::en);
  for (const Case& c : cases) {
    Recorder r;
    r.answer = [](const std::string&) { return ScriptRun{"", 1}; };
    Host h = r.host();
    h.sandbox_ready = [ready = c.sandbox_ready] { return ready; };
    h.requirements = c.requirements;
    LocalVoice voice(h);
    auto said = voice.speak(c.text, "en");
    if (c.refused) {
      ASSERT_FALSE(said) << c.what;
      EXPECT_EQ(said.error(),
                "The local voice cannot be set up in this build: this build has no pinned digests for the voice engine.")
          << c.what;
    } else {
      ASSERT_TRUE(said) << c.what << ": " << said.error();
      EXPECT_EQ(*said, "") << c.what;
    }
    if (!c.sandbox_ready) {
      EXPECT_TRUE(r.seen().empty()) << c.what;
    }
  }
}

TEST(LocalVoice, RequirementRefusalsSayWhy) {
  const std::string d(64, 'c');
  const std::pair<std::string, std::string> cases[] = {
      {"", "this build has no pinned digests for the voice engine"},
      {"# only a comment\n", "this build has no pinned digests for the voice engine"},
      {"piper-tts==1.8.0 --hash=sha256:" + d + " --hash=md5:00\n", "requirement without a sha256 digest: piper-tts==1.8.0"},
      {"piper-tts==1.8.0 --hash=sha256:" + d + " --hash=sha256:" + d + "\n", ""},
      {"piper-tts==1.8.0 --hash=sha256:" + d.substr(1) + "\n", "requirement without a sha256 digest: piper-tts==1.8.0"},
      {"Piper-TTS==1.9.0 --hash=sha256:" + d + "\n", "the voice engine must be pinned as piper-tts==1.8.0, not piper-tts==1.9.0"},
      {"numpy==2.1.0 --hash=sha256:" + d + "\n", "the requirements do not pin piper-tts==1.8.0"},
  };
  for (const auto& [requirements, why] : cases)
    EXPECT_EQ(requirements_refusal(requirements).value_or(""), why) << requirements;
}

// The set-up starts every Python (the venv's pip too) with -I: nothing of the home's site-packages,
// start-up files or the current folder comes along.
TEST(LocalVoice, TheSetUpStartsEveryPythonIsolated) {
  std::istringstream lines(setup_script());
  std::size_t starts = 0;
  for (std::string line; std::getline(lines, line);) {
    for (const char* program : {"python3 ", "venv/bin/python ", "venv/bin/pip"}) {
      if (line.find(program) == std::string::npos) continue;
      ++starts;
      EXPECT_NE(line.find(std::string(program) + "-I "), std::string::npos) << line;
    }
  }
  EXPECT_EQ(starts, 3u) << setup_script();
}

}  // namespace
}  // namespace velk::voice
