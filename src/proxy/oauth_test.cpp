/*
 * Tests the sign-in from end to end against a stub server in OpenRouter's place. The SignIn
 * fixture starts a sign-in, picks challenge and state out of the returned address as a browser's
 * round trip would bring them back, and hands answers straight to oauth_callback. The stub issues
 * a key only if the verifier it receives hashes to that challenge, so a completed sign-in proves
 * that both halves belong together. The tests then look at the page, slot, file, vault,
 * configuration and events.
 */
#include "proxy/oauth.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>

#include "events/events.hpp"
#include "net/endpoints.hpp"
#include "proxy/test_support.hpp"
#include "testkit/stub_server.hpp"

namespace velk::proxy {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads in binary, so line ends compare byte for byte. A file that cannot be opened reads as empty
// text.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The value of one query parameter of an address (no decoding needed for ours).
std::string param(const std::string& address, const std::string& name) {
  // The "=" belongs to the search, so "code_challenge" does not stop at "code_challenge_method".
  auto at = address.find(name + "=");
  if (at == std::string::npos) return {};
  at += name.size() + 1;
  // For the last parameter find gives npos; the count is then still larger than the rest, and
  // substr takes everything to the end.
  return address.substr(at, address.find('&', at) - at);
}

TEST(Pkce, VerifierAndChallenge) {
  // The example pair of RFC 7636, which ties the hash and the base64url form to the standard and
  // not just to each other.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string v = make_verifier();
    // ASSERT, because the checks after it make sense only for a verifier of full length; an empty
    // one means the random source failed.
    ASSERT_EQ(v.size(), 64u);
    EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"), std::string::npos);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(OAuthPage, HasTheFixedShapeAndEscapesOnlyWhatCallersEscape) {
  // The "&" of an entity already in the input is escaped like any other, giving "&amp;amp;", while
  // the quotes pass unchanged.
  EXPECT_EQ(escape_html("<b>&amp;\"x\"</b>"), "&lt;b&gt;&amp;amp;\"x\"&lt;/b&gt;");
  // Compares the whole page, which also shows that the doubled braces of the format string come
  // out single and that a failure page carries no script.
  EXPECT_EQ(oauth_page(false, "T", "D"),
            "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>VELK</title>\n"
            "<style>body{margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
            "background:#000;color:#f5f5f7;font-family:system-ui,sans-serif}\n"
            ".c{max-width:420px;text-align:center}h1{font-size:20px;font-weight:500;color:#f28b82}"
            "p{color:#9aa0a6;font-size:14px;line-height:1.6}</style></head>\n"
            "<body><div class=\"c\"><h1>T</h1><p>D</p></div></body></html>");
  std::string ok = oauth_page(true, "T", "D");
  EXPECT_NE(ok.find("color:#81c995"), std::string::npos);
  EXPECT_TRUE(ok.ends_with("</p></div><script>setTimeout(()=>window.close(),2500)</script></body></html>"));
}

// Gives each test a fresh slot, vault and stub under its temporary folder. Call begin() first: it
// sets the challenge the stub checks against and the state a good answer must carry.
class SignIn : public testing::ProxyTest {
 protected:
  void SetUp() override {
    fs::create_directories(data_dir());
    vault::OpenOptions o;
    o.data_dir = tmp.path() / "vault";
    o.protection.key_dir = tmp.path() / "keys";
    o.protection.user_id = "1000";
    o.protection.machine_id = "m";
    vault_ = vault::Vault::open(o);
    // The sink captures this fixture, so TearDown must clear it before the fixture goes.
    events::set_sink([this](const std::string& name, const json& payload) {
      std::lock_guard lock(events_mutex);
      events.push_back(name + " " + payload.dump());
    });
    // OpenRouter's key exchange: a key for the code "good-code" and the verifier whose challenge
    // the sign-in address carried.
    openrouter.on("POST", "/api/v1/auth/keys", [this](const testkit::RecordedRequest& r) {
      // A missing field reads as "" and so fails the comparison instead of throwing.
      json body = r.json();
      if (body.value("code", "") == "good-code" && code_challenge(body.value("code_verifier", "")) == challenge &&
          body.value("code_challenge_method", "") == "S256")
        return testkit::json_reply(json{{"key", "sk-or-v1-issued-key-7890"}});
      return testkit::json_reply(json{{"error", {{"message", "Invalid code"}}}}, 400);
    });
  }
  void TearDown() override { events::clear_sink(); }

  fs::path data_dir() const { return tmp.path() / "data"; }
  CallbackContext context() { return CallbackContext{*vault_, client, slot, data_dir()}; }
  std::string begin() {
    std::string address = begin_sign_in(slot, data_dir(), 18493);
    challenge = param(address, "code_challenge");
    std::string encoded = param(address, "callback_url");
    // "%3Fstate%3D" is "?state=" percent-encoded, 11 characters long. It ends the callback
    // address, so what follows is the whole state.
    state = encoded.substr(encoded.find("%3Fstate%3D") + 11);
    return address;
  }
  // nullopt stands for a parameter the browser did not send, which is not the same as an empty
  // one.
  std::string callback(std::optional<std::string> code, std::optional<std::string> error,
                       std::optional<std::string> with_state) {
    return oauth_callback(context(), CallbackQuery{std::move(code), std::move(error), std::move(with_state)});
  }
  static bool titled(const std::string& page, const std::string& title) {
    // Matches the heading with its tags, so the same words in the detail do not count.
    return page.find("<h1>" + title + "</h1>") != std::string::npos;
  }
  bool pending() {
    std::lock_guard lock(slot.shared->mutex);
    return slot.shared->pending.has_value();
  }

  testkit::StubServer openrouter;
  // Declared after the stub because it reads the stub's address when it is built; being destroyed
  // first, it also ends the redirection while the stub still exists.
  net::endpoints::ScopedOverride route{"openrouter", openrouter.base_url()};
  std::optional<vault::Vault> vault_;
  OAuthSlot slot;
  std::string challenge, state;
  // Guards events, which the sink fills on whichever thread emits.
  std::mutex events_mutex;
  std::vector<std::string> events;
};

TEST_F(SignIn, TheAddressCarriesTheChallengeAndTheCallbackWithItsState) {
  std::string address = begin();
  EXPECT_TRUE(address.starts_with(openrouter.base_url() + "/auth?callback_url=http%3A%2F%2Flocalhost%3A18493%2Foauth%2Fcallback%3Fstate%3D"))
      << address;
  EXPECT_TRUE(address.ends_with("&code_challenge_method=S256"));
  // A 32-byte SHA-256 digest is 44 base64 characters, 43 without the padding.
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(challenge.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // 16 random bytes written as hex.
  EXPECT_EQ(state.size(), 32u);
  // Slot and file hold the same verifier (whose challenge is in the address) and state.
  PendingSignIn first;
  {
    std::lock_guard lock(slot.shared->mutex);
    // A copy, because the second start below replaces what the slot holds.
    first = *slot.shared->pending;
  }
  EXPECT_EQ(code_challenge(first.verifier), challenge);
  EXPECT_EQ(read(data_dir() / "oauth_verifier.txt"), first.verifier + "\n" + state);
  // A second start replaces both.
  std::string second_address = begin();
  EXPECT_NE(second_address, address);
  {
    std::lock_guard lock(slot.shared->mutex);
    EXPECT_NE(slot.shared->pending->verifier, first.verifier);
  }
  EXPECT_EQ(read(data_dir() / "oauth_verifier.txt").find(first.verifier), std::string::npos);
  // A data folder that cannot hold the file still gives an address (the slot keeps the sign-in).
  std::ofstream(tmp.path() / "plain") << "x";
  EXPECT_TRUE(begin_sign_in(slot, tmp.path() / "plain", 18493).ends_with("&code_challenge_method=S256"));
}

TEST_F(SignIn, CompletesOnceAndStoresTheKey) {
  begin();
  std::string page = callback("good-code", std::nullopt, state);
  EXPECT_TRUE(titled(page, "OpenRouter connected")) << page;
  EXPECT_NE(page.find("window.close()"), std::string::npos);
  // The key must reach both places: the vault for later runs, the client's configuration for this
  // one.
  EXPECT_EQ(vault_->read().api_keys.openrouter, "sk-or-v1-issued-key-7890");
  EXPECT_EQ(client.config().openrouter_key, "sk-or-v1-issued-key-7890");
  EXPECT_FALSE(pending());
  EXPECT_FALSE(fs::exists(data_dir() / "oauth_verifier.txt"));
  {
    std::lock_guard lock(events_mutex);
    // Comparing the whole list also shows that the event was sent once.
    EXPECT_EQ(events, (std::vector<std::string>{R"(llm-event {"kind":"connected"})"}));
  }
  // The same answer again finds no sign-in to complete.
  page = callback("good-code", std::nullopt, state);
  // Slot and file are both empty now, so this is the page for a missing verifier, not the refusal
  // for a wrong state.
  EXPECT_TRUE(titled(page, "Key exchange failed")) << page;
  EXPECT_NE(page.find("OpenRouter did not return an authorization code."), std::string::npos);
  // Still one request: the repeated answer ended before the exchange.
  EXPECT_EQ(openrouter.requests_to("/api/v1/auth/keys").size(), 1u);
}

TEST_F(SignIn, AnAnswerWithoutTheStateOfThisSignInIsRefusedAndSpoilsNothing) {
  begin();
  // No state at all, a wrong one of the right length, and an empty one. The middle value gets past
  // the size check and is told apart by its content.
  for (std::optional<std::string> wrong : {std::optional<std::string>(), std::optional<std::string>("0123456789abcdef0123456789abcdef"),
                                           std::optional<std::string>("")}) {
    std::string page = callback("good-code", std::nullopt, wrong);
    EXPECT_TRUE(titled(page, "Sign-in refused")) << page;
    EXPECT_TRUE(pending()) << "the real sign-in can still finish";
  }
  // Refused answers end before the exchange, so the good code never left the program.
  EXPECT_EQ(openrouter.request_count(), 0u);
  EXPECT_EQ(vault_->read().api_keys.openrouter, "");
  // The right state still completes, which shows that three refusals left the verifier in place.
  EXPECT_TRUE(titled(callback("good-code", std::nullopt, state), "OpenRouter connected"));
}

TEST_F(SignIn, FailurePages) {
  // Cancelled: the sign-in stays pending, the detail is escaped.
  begin();
  // Code and state are good in form here; the error parameter must win over both.
  std::string page = callback("anything", std::string("<b>access_denied</b>"), state);
  EXPECT_TRUE(titled(page, "Sign-in cancelled"));
  EXPECT_NE(page.find("<p>&lt;b&gt;access_denied&lt;/b&gt;</p>"), std::string::npos) << page;
  EXPECT_EQ(page.find("window.close"), std::string::npos);
  EXPECT_TRUE(pending());
  // No query at all.
  page = callback(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(titled(page, "Code missing"));
  EXPECT_TRUE(pending());
  // OpenRouter refuses the code: its answer, escaped and cut to 300 characters.
  page = callback("bad-code", std::nullopt, state);
  EXPECT_TRUE(titled(page, "Key exchange failed"));
  // The JSON quotes and braces appear as they are, since escaping touches "&", "<" and ">".
  EXPECT_NE(page.find(R"(<p>Status 400 Bad Request: {"error":{"message":"Invalid code"}}</p>)"), std::string::npos) << page;
  EXPECT_FALSE(pending()) << "the verifier is used up";

  // A key with a status outside 2xx does not count; a long body is cut.
  openrouter.on("POST", "/api/v1/auth/keys", [](const testkit::RecordedRequest&) {
    // A key is present and the body is longer than 300 characters, so one answer tests both the
    // status check and the cut.
    return testkit::json_reply(json{{"key", "sk-or-v1-x"}, {"pad", std::string(400, 'p')}}, 500);
  });
  begin();
  page = callback("good-code", std::nullopt, state);
  EXPECT_TRUE(titled(page, "Key exchange failed"));
  EXPECT_NE(page.find("Status 500 Internal Server Error: "), std::string::npos);
  // The text up to and including the opening quote of "pad"'s value is 27 characters, so 300 - 27
  // = 273 of the 400 "p" remain. The three bytes after them are one ellipsis in UTF-8.
  EXPECT_NE(page.find("\"pad\":\"" + std::string(273, 'p') + "\xE2\x80\xA6</p>"), std::string::npos) << page;
  EXPECT_EQ(vault_->read().api_keys.openrouter, "");

  // No answer at all.
  begin();
  {
    // Nothing is expected to listen on this port, so the fetch fails without an HTTP status. The
    // override ends with the block.
    net::endpoints::ScopedOverride closed("openrouter", "http://127.0.0.1:9");
    page = callback("good-code", std::nullopt, state);
  }
  EXPECT_TRUE(titled(page, "Network error")) << page;
  {
    std::lock_guard lock(events_mutex);
    // None of the failures above may tell the window that a key arrived.
    EXPECT_TRUE(events.empty());
  }
}

TEST_F(SignIn, AfterARestartTheFileCompletesTheSignInAndAPaidOpenRouterRouteGetsTheKey) {
  auto cfg = client.config();
  // Set before the answer comes, because the callback looks at the provider when it stores the
  // key.
  cfg.paid_provider = "openrouter";
  client.set_config(cfg);
  begin();
  // A new run: the slot is empty; the file (with a line end after it) remains.
  {
    std::lock_guard lock(slot.shared->mutex);
    slot.shared->pending.reset();
  }
  // The added line end falls into the state's part of the file. Untrimmed, the state would be 33
  // characters against the 32 sent back and would be refused.
  std::ofstream(data_dir() / "oauth_verifier.txt", std::ios::app) << "\n";
  std::string page = callback("good-code", std::nullopt, state);
  EXPECT_TRUE(titled(page, "OpenRouter connected")) << page;
  // The paid route's key is filled besides the general one because the provider is "openrouter".
  EXPECT_EQ(client.config().paid_key, "sk-or-v1-issued-key-7890");
  EXPECT_EQ(client.config().openrouter_key, "sk-or-v1-issued-key-7890");
  EXPECT_FALSE(fs::exists(data_dir() / "oauth_verifier.txt"));
  // An answer when no sign-in was ever started.
  page = callback("good-code", std::nullopt, state);
  EXPECT_TRUE(titled(page, "Key exchange failed"));
}

TEST_F(SignIn, AStateGluedToTheCodeBySomeSignInPagesIsSplit) {
  begin();
  // No code parameter is sent: the code must come out of the state, and the state must match again
  // once that part is cut off.
  std::string page = callback(std::nullopt, std::nullopt, state + "?code=good-code");
  EXPECT_TRUE(titled(page, "OpenRouter connected")) << page;
}

}  // namespace
}  // namespace velk::proxy
