#include "speech/speech.hpp"

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "helpers/unicode.hpp"
#include "net/endpoints.hpp"
#include "speech/mic_privacy.hpp"
#include "speech/portal_stub.hpp"
#include "testkit/speech_audio.hpp"
#include "testkit/stub_server.hpp"
#include "vault/vault.hpp"

namespace velk::speech {
namespace {

using json = nlohmann::json;

// A real recording: espeak-ng says a known sentence.
const std::string& recording() {
  // Made once, on the first call, and then shared, so uploaded bytes can be compared with the very
  // same recording. If synthesis fails, the expectation is recorded and the recording is empty.
  static const std::string wav = [] {
    auto made = testkit::spoken_wav("Please open the quarterly report in Helmbrecht");
    EXPECT_TRUE(made) << made.error();
    return made.value_or(std::string());
  }();
  return wav;
}

HintSources sources(bool is_private = false) {
  HintSources h;
  h.project_private = is_private;
  h.project_name = "Helmbrecht";
  h.sandbox_output = [](std::string_view command) {
    EXPECT_EQ(command, kRecentFilesCommand);
    // The blank line and the padded date both disappear from the list: name_hints skips the first,
    // and join_hints drops the second as digits and punctuation only.
    return std::string("quarterly-report.odt\n\n 2024-05-01 \nnotes.md\n");
  };
  // "NOTES.MD" repeats the file notes.md apart from case, so it is missing from kHints.
  h.skill_names = [] { return std::vector<std::string>{"Invoice Helper", "NOTES.MD"}; };
  h.heartbeat_names = [] { return std::vector<std::string>{"Morning brief"}; };
  return h;
}

const std::string kHints = "Helmbrecht, quarterly-report.odt, notes.md, Invoice Helper, Morning brief";

class Transcription : public ::testing::Test {
 protected:
  Transcription()
      : gemini_("gemini", stub_gemini_.base_url()),
        openai_("openai", stub_openai_.base_url()),
        mistral_("mistral", stub_mistral_.base_url()) {}
  std::string wav() const { return vault::base64_encode(recording()); }

  // The stubs must be declared before the overrides: members are initialised in that order, and
  // each override needs its stub's base_url(). The plan needs no override because its address is
  // part of SpeechState.
  testkit::StubServer stub_gemini_, stub_openai_, stub_mistral_, stub_plan_;
  net::endpoints::ScopedOverride gemini_, openai_, mistral_;
};

const char* kFlashPath = "/v1beta/models/gemini-flash-latest:generateContent";
const char* kNextPath = "/v1beta/models/gemini-3.8-flash:generateContent";

TEST_F(Transcription, GeminiGetsTheRecordingInlineWithTheHints) {
  ASSERT_TRUE(testkit::looks_like_wav(recording()));
  // A 404 for the first model makes transcribe ask the next one, whose answer is used.
  stub_gemini_.script("POST", kFlashPath, testkit::json_reply({{"error", {{"message", "model not found"}}}}, 404));
  stub_gemini_.script("POST", kNextPath,
                      testkit::json_reply({{"candidates", json::array({{{"content",
                                                                        {{"parts", json::array({{{"text", " Please open "}},
                                                                                                {{"x", 1}},
                                                                                                {{"text", "the report. "}}})}}}}})}}));
  // Fields in order: provider, then the Gemini, OpenAI and Mistral keys, then the plan. The padded
  // Gemini key must be sent as "g-key", and it wins over the OpenAI key.
  SpeechState s{"auto", "  g-key ", "o-key", "", std::nullopt};
  auto text = transcribe(s, sources(), "  " + wav() + "\n", "de", Times{});
  ASSERT_TRUE(text) << text.error();
  // The two text parts are joined as they come, " Please open " + "the report. ", the part without
  // text is passed over, and only the ends of the result are trimmed.
  EXPECT_EQ(*text, "Please open the report.");
  auto first = stub_gemini_.requests_to(kFlashPath);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].header("x-goog-api-key"), "g-key");
  json body = first[0].json();
  const std::string prompt = body["contents"][0]["parts"][0]["text"];
  EXPECT_EQ(prompt,
            "Transcribe this recording word for word. It is most likely in the language with the code \"de\". Output "
            "only the transcript, with normal punctuation, nothing else. If nothing is said, output nothing. Names and "
            "terms that may occur, write them exactly like this: " +
                kHints + ".");
  EXPECT_EQ(body["contents"][0]["parts"][1], json({{"inline_data", {{"data", wav()}, {"mime_type", "audio/wav"}}}}));
  EXPECT_EQ(body["generationConfig"], json({{"temperature", 0}}));
  EXPECT_EQ(stub_gemini_.requests_to(kNextPath).size(), 1u);
  EXPECT_TRUE(stub_openai_.requests().empty());
}

TEST_F(Transcription, GeminiStopsOrGoesOnByTheError) {
  SpeechState s{"auto", "k", "", "", std::nullopt};
  // A key that is refused stops at once.
  stub_gemini_.script("POST", kFlashPath, testkit::json_reply({{"error", {{"message", "API key not valid"}}}}, 401));
  EXPECT_EQ(transcribe(s, sources(), wav(), "en").error(), "stt_failed: Gemini API key not valid");
  EXPECT_TRUE(stub_gemini_.requests_to(kNextPath).empty());
  // A model that is gone moves on; 429 everywhere ends with the last message.
  stub_gemini_.script("POST", kFlashPath, testkit::json_reply({{"error", {{"message", "is no longer available"}}}}, 403));
  // The remaining models answer 429, the third without a body; the reason reported is the last
  // model's.
  stub_gemini_.script("POST", kNextPath, testkit::json_reply({{"error", {{"message", "busy 2"}}}}, 429));
  stub_gemini_.script("POST", "/v1beta/models/gemini-3.7-flash:generateContent", testkit::text_reply("", 429));
  stub_gemini_.script("POST", "/v1beta/models/gemini-3.5-flash-lite:generateContent",
                      testkit::json_reply({{"error", {{"message", "busy 4"}}}}, 429));
  EXPECT_EQ(transcribe(s, sources(), wav(), "en").error(), "stt_failed: Gemini busy 4");
  stub_gemini_.script("POST", "/v1beta/models/gemini-3.5-flash-lite:generateContent", testkit::text_reply("", 503));
  EXPECT_EQ(transcribe(s, sources(), wav(), "en").error(), "stt_failed: Gemini 503");
  // A 2xx answer without candidates is the empty transcript.
  stub_gemini_.script("POST", kFlashPath, testkit::json_reply(json::object()));
  EXPECT_EQ(transcribe(s, sources(), wav(), "en").value(), "");
}

TEST_F(Transcription, OpenAiAndMistralGetAMultipartUpload) {
  stub_openai_.script("POST", "/v1/audio/transcriptions", testkit::json_reply({{"text", "  hello  "}}));
  // A Gemini key of blanks counts as none, so the OpenAI key is next and the Mistral key stays
  // unused.
  SpeechState openai{"auto", "   ", "o-key", "m-key", std::nullopt};
  EXPECT_EQ(transcribe(openai, sources(), wav(), "de").value(), "hello");
  auto sent = stub_openai_.requests_to("/v1/audio/transcriptions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer o-key");
  auto parts = testkit::form_parts(sent[0].header("content-type"), sent[0].body);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].name, "model");
  EXPECT_EQ(parts[0].body, "gpt-4o-mini-transcribe");
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].filename, "speech.wav");
  EXPECT_EQ(parts[1].content_type, "audio/wav");
  EXPECT_EQ(parts[1].body, recording());
  EXPECT_EQ(parts[2].name, "language");
  EXPECT_EQ(parts[2].body, "de");
  EXPECT_EQ(parts[3].name, "prompt");
  EXPECT_EQ(parts[3].body, kHints);

  stub_mistral_.script("POST", "/v1/audio/transcriptions", testkit::json_reply({{"text", "hallo"}}));
  SpeechState mistral{"auto", "", "", "m-key", std::nullopt};
  // Neither "de-DE" nor the empty text is a two-byte code, so a language part is not expected for
  // them; "fr" below gets one.
  for (std::string lang : {"de-DE", ""}) EXPECT_EQ(transcribe(mistral, sources(), wav(), lang).value(), "hallo");
  EXPECT_EQ(transcribe(mistral, sources(), wav(), "fr").value(), "hallo");
  auto m = stub_mistral_.requests_to("/v1/audio/transcriptions");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].header("authorization"), "Bearer m-key");
  std::vector<std::string> names;
  for (const auto& p : testkit::form_parts(m[0].header("content-type"), m[0].body)) names.push_back(p.name);
  // Even with hints available there is no prompt part on the Mistral route, unlike the OpenAI one
  // above.
  EXPECT_EQ(names, (std::vector<std::string>{"model", "file"}));
  names.clear();
  for (const auto& p : testkit::form_parts(m[2].header("content-type"), m[2].body)) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"model", "file", "language"}));

  struct Case {
    testkit::Reply reply;
    std::string error;
  };
  // The reason is taken from error.message or from a top-level message; with neither, the status
  // stands in for it.
  const Case failures[] = {
      {testkit::json_reply({{"error", {{"message", "bad audio"}}}}, 400), "stt_failed: bad audio"},
      {testkit::json_reply({{"message", "quota"}}, 429), "stt_failed: quota"},
      {testkit::json_reply({{"x", 1}}, 500), "stt_failed: 500"},
  };
  for (const auto& f : failures) {
    stub_mistral_.script("POST", "/v1/audio/transcriptions", f.reply);
    EXPECT_EQ(transcribe(mistral, sources(), wav(), "en").error(), f.error);
  }
  stub_mistral_.script("POST", "/v1/audio/transcriptions", testkit::text_reply("<html>", 200));
  EXPECT_TRUE(transcribe(mistral, sources(), wav(), "en").error().starts_with("stt_failed: ")) << "the decoder's text";
}

TEST_F(Transcription, ThePlanTakesTheRecordingAsReceived) {
  stub_plan_.script("POST", "/api/ai/transcribe", testkit::json_reply({{"text", " spoken "}}));
  // The base URL ends in a slash, yet the request must arrive at /api/ai/transcribe without a
  // doubled one. An OpenAI key of one blank doesn't keep the plan from being chosen.
  SpeechState s{"paid", "", " ", "", HostedAccess{stub_plan_.base_url() + "/", "plan-tok"}};
  EXPECT_EQ(transcribe(s, sources(), "  " + wav() + " ", "de-DE").value(), "spoken");
  auto sent = stub_plan_.requests_to("/api/ai/transcribe");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer plan-tok");
  EXPECT_EQ(sent[0].json(), json({{"audio", wav()}, {"format", "wav"}, {"lang", "de-DE"}, {"prompt", kHints}}));

  // The plan has no size check of its own, a private project sends no hints.
  const std::string big = vault::base64_encode(std::string(4'194'305, 'a'));
  EXPECT_EQ(transcribe(s, sources(true), big, "en").value(), "spoken");
  EXPECT_EQ(stub_plan_.requests_to("/api/ai/transcribe").back().json()["prompt"], "");

  struct Case {
    testkit::Reply reply;
    std::string error;
  };
  // The reason comes from "error" or from "code", and a leading "stt_" is dropped: "stt_silent"
  // becomes "silent". An answer with neither is reported by its status.
  const Case cases[] = {
      {testkit::json_reply({{"error", "stt_silent"}}, 422), "stt_failed: silent"},
      {testkit::json_reply({{"code", "too_long"}}, 413), "stt_failed: too_long"},
      {testkit::text_reply("", 503), "stt_failed: VELK AI 503"},
  };
  for (const auto& c : cases) {
    stub_plan_.script("POST", "/api/ai/transcribe", c.reply);
    EXPECT_EQ(transcribe(s, sources(), wav(), "en").error(), c.error);
  }
}

TEST_F(Transcription, GatesAndAudioChecks) {
  bool listed = false;
  HintSources watched = sources();
  watched.sandbox_output = [&](std::string_view) {
    listed = true;
    return std::string();
  };
  // All three keys and a plan are set, so "stt_no_key" can only come from the "local" provider.
  SpeechState all{"local", "g", "o", "m", HostedAccess{stub_plan_.base_url(), "t"}};
  EXPECT_EQ(transcribe(all, watched, wav(), "en").error(), "stt_no_key");
  EXPECT_FALSE(listed) << "nothing is read for the local provider";

  SpeechState none{"auto", "", "", "", std::nullopt};
  EXPECT_EQ(transcribe(none, sources(), wav(), "en").error(), "stt_no_key");
  // The state has no key here either, but the result is not "stt_no_key": the audio is decoded
  // before a missing key is reported. Blank audio and an oversized recording are settled before
  // that point too.
  EXPECT_TRUE(transcribe(none, sources(), "@@@", "en").error().starts_with("stt_failed: "));
  EXPECT_EQ(transcribe(none, sources(), "   ", "en").value(), "");
  // The limit applies to the decoded bytes, not to the longer base64 text; 4,194,304 passes below
  // and one more does not.
  EXPECT_EQ(transcribe(none, sources(), vault::base64_encode(std::string(4'194'305, 'a')), "en").error(),
            "stt_failed: recording too long");
  stub_openai_.script("POST", "/v1/audio/transcriptions", testkit::json_reply({{"text", "ok"}}));
  SpeechState openai{"auto", "", "k", "", std::nullopt};
  EXPECT_EQ(transcribe(openai, sources(), vault::base64_encode(std::string(4'194'304, 'a')), "en").value(), "ok");

  SpeechState down{"auto", "", "k", "", std::nullopt};
  // Takes the place of the fixture's OpenAI override for the rest of the test, so the upload goes
  // to a port where no server is expected and fails in transport.
  net::endpoints::ScopedOverride gone("openai", "http://127.0.0.1:9");
  EXPECT_TRUE(transcribe(down, sources(), wav(), "en").error().starts_with("stt_failed: "));
}

TEST(NameHints, TheListFollowsItsRules) {
  EXPECT_EQ(name_hints(sources()), kHints);
  EXPECT_EQ(name_hints(sources(true)), "");
  struct Case {
    std::vector<std::string> candidates;
    std::string list;
  };
  // First row: the bare date has no letters, "ab" is under three characters and the blank is
  // empty, while the last candidate loses its tab and newline and, as "abc", just reaches the
  // minimum. Second: 70 characters are cut to 60. Third: lower-casing covers non-ASCII letters,
  // and the first spelling is kept. Fourth: only "a b" contains letters.
  const Case cases[] = {
      {{"2024-05-01", "2024-05-01.txt", "ab", "  ", "a\tb\nc"}, "2024-05-01.txt, abc"},
      {{std::string(70, 'x')}, std::string(60, 'x')},
      {{"Ärger", "ärger", "ÄRGER"}, "Ärger"},
      {{"1.2", "++--", "a b"}, "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_hints(c.candidates), c.list);
  // 790 characters so far: a name of 9 (11 with the separator) ends the list, a later short one too.
  std::vector<std::string> names = {"first-name"};  // 10 characters
  for (int i = 0; i < 78; ++i) names.push_back(fmt::format("name{:04}", i));  // 8 characters, 10 with ", "
  const std::string full = join_hints(names);
  ASSERT_EQ(helpers::char_count(full), 790u);
  std::vector<std::string> over = names;
  over.push_back("nine-char");
  // At 5 characters with its separator this one would still fit (795), so it shows that the list
  // ends at the first name that does not.
  over.push_back("abc");
  EXPECT_EQ(join_hints(over), full);
  std::vector<std::string> fits = names;
  fits.push_back("eight-ch");  // 790 + 10 = 800: exactly the limit
  EXPECT_EQ(join_hints(fits), full + ", eight-ch");
}

TEST(SpeechProvider, PrecedenceAndTheServerVoice) {
  struct Case {
    SpeechState state;
    std::optional<std::string> provider;
  };
  const HostedAccess plan{"http://127.0.0.1:9", "t"};
  // The first four rows go down the order of precedence, and a Gemini key of blanks counts as
  // missing. The last row has both a key and a plan, and "local" still yields none.
  const Case cases[] = {
      {{"auto", "g", "o", "m", plan}, "gemini"},
      {{"auto", "  ", "o", "", plan}, "openai"},
      {{"auto", "", "", "m", std::nullopt}, "mistral"},
      {{"auto", "", "", "", plan}, "velk"},
      {{"auto", "", "", "", std::nullopt}, std::nullopt},
      {{"local", "g", "", "", plan}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(speech_provider(c.state), c.provider);

  testkit::StubServer cloud;
  SpeechState s{"auto", "", "", "", HostedAccess{cloud.base_url(), "tok"}};
  const std::string text = "Line one\n\"quoted\"  ";
  struct Reply {
    testkit::Reply reply;
    std::expected<std::string, std::string> answer;
  };
  // 299 and 300 mark the edge: a status of 300 is already an error even though the body has audio.
  // An "audio" that is missing or not a string gives an empty text instead of an error.
  const Reply replies[] = {
      {testkit::json_reply({{"audio", "UklGRg=="}}, 299), std::string("UklGRg==")},
      {testkit::json_reply({{"audio", 5}}), std::string()},
      {testkit::json_reply({{"other", "x"}}), std::string()},
      {testkit::json_reply({{"audio", "x"}}, 300), std::unexpected(std::string("HTTP 300"))},
      {testkit::json_reply({{"audio", "x"}}, 401), std::unexpected(std::string("HTTP 401"))},
  };
  for (const auto& r : replies) {
    cloud.script("POST", "/api/ai/speech", r.reply);
    EXPECT_EQ(speak_server(s, text, "de"), r.answer);
  }
  // Compared as text, so the key order matters: nlohmann::json sorts keys, which puts "lang"
  // before "text".
  EXPECT_EQ(cloud.requests_to("/api/ai/speech")[0].body, json({{"lang", "de"}, {"text", text}}).dump());
  EXPECT_EQ(cloud.requests_to("/api/ai/speech")[0].header("authorization"), "Bearer tok");
  cloud.script("POST", "/api/ai/speech", testkit::text_reply(""));
  EXPECT_FALSE(speak_server(s, text, "de").has_value()) << "an empty body is not JSON";

  // Neither call below may reach the plan: the first state is "local" despite having one, the
  // second has keys but no plan. The unchanged request count shows it.
  const auto before = cloud.request_count();
  EXPECT_EQ(speak_server(SpeechState{"local", "", "", "", s.plan}, "x", "de").value(), "");
  EXPECT_EQ(speak_server(SpeechState{"auto", "g", "o", "m", std::nullopt}, "x", "de").value(), "");
  EXPECT_EQ(cloud.request_count(), before);
}

}  // namespace
}  // namespace velk::speech

namespace velk::speech {
namespace {

TEST(MicPrivacyReport, WhatTheSoundServerAndThePortalTell) {
  const std::string with_mic =
      "47\talsa_output.pci.monitor\tPipeWire\ts32le 2ch 48000Hz\tSUSPENDED\n"
      "48\talsa_input.pci-0000_00_1f.3.analog-stereo\tPipeWire\ts32le 2ch 48000Hz\tRUNNING\n";
  const std::string monitors_only = "47\talsa_output.pci.monitor\tPipeWire\ts32le 2ch 48000Hz\tSUSPENDED\n";
  // There is no "velk" entry here, so word_of falls back to the empty id; the other program's "no"
  // must not count.
  const PortalPermissions host_yes{{"", {"yes"}}, {"org.other.App", {"no"}}};
  const PortalPermissions own_no_host_yes{{"", {"yes"}}, {"velk", {" NO "}}};
  // Sources that answered with an empty list, or with a line of fewer than two fields, give
  // "deny"; only a failed call (nullopt) leaves "unknown". Words other than yes and no, such as
  // "maybe" and "ask", also leave "unknown".
  struct Case {
    std::optional<std::string> sources, mute;
    std::optional<PortalPermissions> portal;
    bool supported;
    const char* device;
    const char* user;
    const char* app;
  } cases[] = {
      {with_mic, "Mute: no\n", std::nullopt, true, "allow", "allow", "unknown"},
      {with_mic, "  MUTE: YES  \n", host_yes, true, "allow", "deny", "allow"},
      {monitors_only, std::nullopt, own_no_host_yes, true, "deny", "unknown", "deny"},
      {"", "Mute: maybe", PortalPermissions{{"velk", {"ask"}}}, true, "deny", "unknown", "unknown"},
      {"garbage without tabs\n", "", PortalPermissions{{"org.other.App", {"yes"}}}, true, "deny", "unknown", "unknown"},
      // The portal alone answered (no entry stored yet): the system still told something.
      {std::nullopt, std::nullopt, PortalPermissions{}, true, "unknown", "unknown", "unknown"},
      {std::nullopt, std::nullopt, PortalPermissions{{"velk", {}}}, true, "unknown", "unknown", "unknown"},
      // Nothing answered: the report says this computer cannot tell.
      {std::nullopt, std::nullopt, std::nullopt, false, "unknown", "unknown", "unknown"},
  };
  for (const auto& c : cases) {
    MicPrivacy m = mic_privacy_from(c.sources, c.mute, c.portal);
    const std::string where = c.sources.value_or("(failed)") + " / " + c.mute.value_or("(failed)");
    EXPECT_EQ(m.supported, c.supported) << where;
    EXPECT_EQ(m.device, c.device) << where;
    EXPECT_EQ(m.user, c.user) << where;
    EXPECT_EQ(m.app, c.app) << where;
    EXPECT_EQ(m.desktop_apps, "unknown");
  }
  EXPECT_EQ(to_json(mic_privacy_from(with_mic, "Mute: yes")).dump(),
            R"({"supported":true,"device":"allow","user":"deny","desktop_apps":"unknown","app":"unknown"})");
  EXPECT_EQ(to_json(mic_privacy_from(std::nullopt, std::nullopt)).dump(),
            R"({"supported":false,"device":"unknown","user":"unknown","desktop_apps":"unknown","app":"unknown"})");

  std::vector<std::vector<std::string>> asked;
  int portal_asked = 0;
  // The fake runner answers the list but fails the mute query, so one failed call must leave only
  // its own field "unknown".
  MicPrivacy read = read_mic_privacy(
      [&](const std::vector<std::string>& args) -> std::optional<std::string> {
        asked.push_back(args);
        return args[0] == "list" ? std::optional<std::string>(with_mic) : std::nullopt;
      },
      [&]() -> std::optional<PortalPermissions> {
        ++portal_asked;
        return PortalPermissions{{"", {"no"}}};
      });
  EXPECT_EQ(read.device, "allow");
  EXPECT_EQ(read.user, "unknown");
  EXPECT_EQ(read.app, "deny");
  EXPECT_EQ(portal_asked, 1);
  EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"list", "short", "sources"},
                                                         {"get-source-mute", "@DEFAULT_SOURCE@"}}));
}

// The permission store's Lookup reply as the bus delivers it, in GVariant's text form.
TEST(MicPrivacyReport, PortalReplies) {
  auto two = portal_permissions_from_reply("({'': ['yes'], 'velk': ['no', 'extra']}, <byte 0x00>)");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (PortalPermissions{{"", {"yes"}}, {"velk", {"no", "extra"}}}));
  // The second member of the reply is not read, so its type may differ: a byte above, a string
  // here.
  auto none = portal_permissions_from_reply("(@a{sas} {}, <''>)");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Two of these are valid GVariant text of the wrong type: a string where a list of strings
  // belongs, and a pair of another shape.
  for (const char* bad : {"", "not a variant", "({'': 'yes'}, <0>)", "('velk', ['yes'])"})
    EXPECT_FALSE(portal_permissions_from_reply(bad)) << bad;
}

// The portal reader asks the store on the session bus it is given, and reads its answer or its
// "not found" error; the report takes this program's word from it.
TEST(MicPrivacyReport, ThePortalsStoreOnTheSessionBus) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied before setenv, which may invalidate the pointer from getenv; afterwards saved serves
  // only to tell set from unset.
  const std::string keep = saved ? saved : "";
  struct Case {
    std::optional<PortalPermissions> stored;
    std::optional<PortalPermissions> read;
    const char* app;
  } cases[] = {
      {PortalPermissions{{"", {"no"}}, {"org.other.App", {"yes"}}}, PortalPermissions{{"", {"no"}}, {"org.other.App", {"yes"}}},
       "deny"},
      {PortalPermissions{{"velk", {"yes"}}}, PortalPermissions{{"velk", {"yes"}}}, "allow"},
      {std::nullopt, PortalPermissions{}, "unknown"},
  };
  for (const auto& c : cases) {
    testing::PortalBus bus(c.stored);
    ASSERT_TRUE(bus.ready()) << "dbus-daemon is required (installed by the set-up): " << bus.address();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    // The reader looks up the address when it is called, not when it is made, so the variable has
    // to be set by now.
    auto read = portal_reader(std::chrono::milliseconds(20'000))();
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(bus.asked(), std::vector<std::string>{"devices/microphone"});
    // With the other two sources absent, supported rests on the portal alone; in the last case
    // that is the empty map made from "not found".
    MicPrivacy m = mic_privacy_from(std::nullopt, std::nullopt, read);
    EXPECT_TRUE(m.supported);
    EXPECT_EQ(m.app, c.app);
  }
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// Without a session bus in the environment the portal is not asked and nothing is started.
TEST(MicPrivacyReport, NoBusMeansNoPortalAnswer) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string keep = saved ? saved : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_FALSE(portal_reader()());
  // A bus address that leads nowhere is no answer either.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velk-test-bus", 1);
  // Connecting fails here, which gives no answer at all, unlike the empty map for "not found".
  EXPECT_FALSE(portal_reader()());
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace velk::speech
