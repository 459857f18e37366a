/*
 * Tests the persona text, the session bodies and the routes through connect(). The connection
 * cases run against a local stub server that plays OpenAI's endpoints, so each one checks both the
 * returned value and the requests that led to it. Different secrets, ek-1 and ek-2, show which
 * route supplied the bearer token of an offer.
 */
#include "realtime/realtime.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testkit/stub_server.hpp"

namespace velk::realtime {
namespace {

using nlohmann::json;

// Takes the status as a parameter so that the same helper also scripts refused offers, such as 400
// and 409.
testkit::Reply sdp(std::string body, int status = 200) {
  testkit::Reply r;
  r.status = status;
  r.content_type = "application/sdp";
  r.chunks = {std::move(body)};
  return r;
}

TEST(RealtimePersona, NameProfileAndLanguage) {
  // A name of blanks must leave the prompt ending with its last fixed sentence, with no name
  // sentence after it.
  const std::string base = persona_prompt(i18n::Lang::fr, "  ", "");
  EXPECT_TRUE(base.starts_with("You are VELK's friendly helper (a smiley) in a live voice conversation. Speak French "));
  EXPECT_TRUE(base.ends_with("Never claim you did something you did not do."));
  EXPECT_NE(persona_prompt(i18n::Lang::zh, "", "").find(". Speak Simplified Chinese unless"), std::string::npos);
  EXPECT_EQ(persona_prompt(i18n::Lang::de, " Ada ", ""), persona_prompt(i18n::Lang::de, "", "") + " The user's name is Ada.");
  // 2000 characters go in and 1500 plus an ellipsis must come out. The line breaks around the note
  // check that trimming comes before the cut, since a leading one would otherwise use up a
  // character.
  const std::string long_note(2000, 'n');
  const std::string with_note = persona_prompt(i18n::Lang::en, "", "\n" + long_note + "\n");
  EXPECT_TRUE(with_note.ends_with("\n\nWhat you know about the user:\n" + std::string(1500, 'n') + "\u2026"));
  const json s = session("P");
  EXPECT_EQ(s["model"], "gpt-realtime");
  EXPECT_EQ(s["audio"]["output"]["voice"], "marin");
  EXPECT_EQ(s["audio"]["input"]["turn_detection"]["type"], "semantic_vad");
  EXPECT_EQ(s["tools"][0]["name"], "start_task");
  EXPECT_EQ(s["tools"][0]["parameters"]["required"], json::array({"task"}));
  EXPECT_EQ(s["tools"][1]["name"], "look_at_screen");
  EXPECT_EQ(fallback_session("P")["tools"], s["tools"]);
}

TEST(RealtimeConnect, EveryRouteAndRefusal) {
  // One row holds the stub's replies in the order of the two routes, then the expected result. The
  // two counts are the offers posted to the newer and to the older call endpoint, so a row that
  // fails before an offer has 0 in both.
  struct Case {
    const char* name;
    std::string key;
    testkit::Reply secret, call, session, old_call;
    std::expected<std::string, std::string> expected;
    std::size_t calls, old_calls;
  };
  // A reply left as {} belongs to an endpoint the row is not expected to reach. The message for
  // the blank key is compared in English, so the test needs English as the interface language.
  const std::vector<Case> cases = {
      {"blank key", "   ", {}, {}, {}, {}, std::unexpected("Real-time voice needs an own OpenAI key."), 0, 0},
      {"secret at the top", "sk-1", testkit::json_reply({{"value", "ek-1"}}), sdp("v=0 answer"), {}, {}, "v=0 answer", 1, 0},
      {"secret under client_secret", "sk-1", testkit::json_reply({{"client_secret", {{"value", "ek-1"}}}}),
       sdp("v=0 nested"), {}, {}, "v=0 nested", 1, 0},
      {"no secret", "sk-1", testkit::json_reply({{"id", "x"}}), {}, {}, {}, std::unexpected("No session token from OpenAI."), 0, 0},
      {"key refused", "sk-1", testkit::json_reply({{"error", "bad"}}, 401), {}, {}, {},
       std::unexpected("OpenAI refused the key (401)."), 0, 0},
      {"offer refused", "sk-1", testkit::json_reply({{"value", "ek-1"}}), sdp("bad offer", 400), {}, {},
       std::unexpected("OpenAI Realtime: HTTP 400 – bad offer"), 1, 0},
      {"older endpoint after a 500", "sk-1", testkit::json_reply({{"e", 1}}, 500), {},
       testkit::json_reply({{"client_secret", {{"value", "ek-2"}}}, {"model", "rt model&x"}}), sdp("v=0 old"), "v=0 old", 0, 1},
      {"both endpoints fail", "sk-1", testkit::json_reply({{"e", "first"}}, 403), {}, testkit::json_reply({{"e", 2}}, 500), {},
       std::unexpected(R"(OpenAI Realtime: HTTP 403 – {"e":"first"})"), 0, 0},
      {"older call refused", "sk-1", testkit::json_reply({{"e", 1}}, 500), {},
       testkit::json_reply({{"client_secret", {{"value", "ek-2"}}}}), sdp("no", 409), std::unexpected("OpenAI Realtime: HTTP 409"), 0, 1},
  };
  for (const auto& c : cases) {
    // A fresh server for each row keeps recorded requests from adding up across rows.
    testkit::StubServer openai;
    openai.script("POST", "/v1/realtime/client_secrets", c.secret);
    openai.script("POST", "/v1/realtime/calls", c.call);
    openai.script("POST", "/v1/realtime/sessions", c.session);
    openai.script("POST", "/v1/realtime", c.old_call);
    // The call's last field is left out and keeps its default limit.
    auto got = connect({"v=0 offer", c.key, "persona", openai.base_url()});
    EXPECT_EQ(got, c.expected) << c.name;
    auto calls = openai.requests_to("/v1/realtime/calls");
    // ASSERT leaves the whole test at the first wrong count, so later rows do not run; the EXPECT
    // lines let them continue.
    ASSERT_EQ(calls.size(), c.calls) << c.name;
    for (const auto& r : calls) {
      EXPECT_EQ(r.header("authorization"), "Bearer ek-1") << c.name;
      EXPECT_EQ(r.header("content-type"), "application/sdp") << c.name;
      EXPECT_EQ(r.body, "v=0 offer") << c.name;
    }
    auto old = openai.requests_to("/v1/realtime");
    ASSERT_EQ(old.size(), c.old_calls) << c.name;
    for (const auto& r : old) {
      EXPECT_EQ(r.header("authorization"), "Bearer ek-2") << c.name;
      // In the refused row the session answer names no model, so the default must appear. The
      // other row that gets here uses "rt model&x", whose space and "&" would break the query if
      // they were not encoded.
      EXPECT_EQ(r.param("model"), std::string(c.name) == "older call refused" ? "gpt-4o-realtime-preview" : "rt model&x")
          << c.name;
    }
    // A blank key is turned away before any request, so only the other rows have a secret request
    // to inspect. The size check must come before secret[0] is read.
    if (c.key != "   ") {
      auto secret = openai.requests_to("/v1/realtime/client_secrets");
      ASSERT_EQ(secret.size(), 1u) << c.name;
      EXPECT_EQ(secret[0].header("authorization"), "Bearer sk-1");
      EXPECT_EQ(secret[0].json()["session"]["instructions"], "persona");
    }
  }
}

}  // namespace
}  // namespace velk::realtime
