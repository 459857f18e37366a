/*
 * Runs submit_skill against a local cloud stub, with the download and the signature check replaced
 * by lambdas that read fixture members. One test covers the refusals that must happen before a
 * request goes out, the other the body sent and how status and answer become the result. Both walk
 * a table of cases over one link, so state left by one case reaches the next unless it is reset.
 */
#include "cloud_link/window.hpp"

#include <gtest/gtest.h>

#include "cloud_link/test_support.hpp"
#include "i18n/i18n.hpp"
#include "testkit/cloud_stub.hpp"
#include "util/test_tempdir.hpp"

namespace velk::cloud_link {
namespace {

// Handing a skill to the cloud's review: the download and the package check are the link's
// services (stood in for here); the cloud is the stub.
class SkillSubmit : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so stub must stay declared before url_, which
  // needs its address. The link is made in the body, once the variable is set.
  SkillSubmit() : url_("VELK_CLOUD_URL", stub.base_url()) {
    link = new_link(testing::config_in(tmp.path()), Timing{}, testing::vault_in(tmp.path()));
    link->services.fetch_skill = [this](const std::string&) -> std::expected<FetchedSkill, std::string> {
      ++fetched;
      return FetchedSkill{"# Tidy\n", {{"manifest.json", "{}"}, {"empty.txt", ""}}};
    };
    // Reads the member at call time, so a test can change the verdict between two calls on the
    // same link.
    link->services.package_signature = [this](const FetchedSkill&) { return signature; };
  }
  void sign_in() { change_config(*link, [&](CloudConfig& c) { c.token = stub.account().token; }); }
  // The handler copies status and body, because it runs after this function has returned.
  void answer(int status, std::string body) {
    stub.on("POST", "/api/skills/submit", [status, body](const testkit::RecordedRequest&) {
      testkit::Reply r;
      r.status = status;
      r.chunks = {body};
      return r;
    });
  }

  util::testing::TempDir tmp;
  testkit::CloudLinkStub stub;
  util::testing::ScopedEnv url_;
  std::shared_ptr<CloudLink> link;
  int fetched = 0;
  std::expected<std::optional<std::string>, std::string> signature = std::optional<std::string>("valid");
};

TEST_F(SkillSubmit, RefusalsComeBeforeTheCloudAndTheLogin) {
  struct Case {
    std::expected<std::optional<std::string>, std::string> signature;
    bool signed_in;
    std::string error;
  };
  // The "invalid" case is signed in, which shows that the verdict alone refuses it.
  const Case cases[] = {
      {std::optional<std::string>(), false, "This skill has no manifest.json – only packages can be reviewed."},
      {std::unexpected(std::string("manifest.json: bad digest")), false, "manifest.json: bad digest"},
      {std::optional<std::string>("invalid"), true, "Only a package with a valid signature of its author can be reviewed."},
      // Signed out: the download and the check still ran.
      {std::optional<std::string>("valid"), false, i18n::message("cloud_not_logged_in")},
  };
  for (const auto& c : cases) {
    signature = c.signature;
    if (c.signed_in) sign_in();
    const int before = fetched;
    auto r = submit_skill(*link, "https://github.com/ada/skills/tree/main/tidy");
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(fetched, before + 1) << c.error;
    // Signs out again; otherwise the login from the "invalid" case would last into the final one,
    // which expects the signed-out text.
    change_config(*link, [](CloudConfig& cfg) { cfg.token.clear(); });
  }
  EXPECT_EQ(stub.count("/api/skills/submit"), 0u);
}

TEST_F(SkillSubmit, SendsEveryFileAndReadsTheCloudsAnswer) {
  sign_in();
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string want;
  };
  // Covers a status word, success without a usable one, an error text, and failures whose error is
  // missing or not a string.
  const Case cases[] = {
      {200, R"({"status":"queued"})", true, "queued"},
      {201, "not json", true, "pending"},
      {200, R"({"id":7})", true, "pending"},
      {409, R"({"error":"already submitted"})", false, "already submitted"},
      {500, "<html>", false, "submit_failed"},
      {403, R"({"error":3})", false, "submit_failed"},
  };
  const std::string address = "https://github.com/ada/skills/tree/main/tidy";
  for (const auto& c : cases) {
    answer(c.status, c.body);
    auto r = submit_skill(*link, address);
    // Must stop the test on a mismatch, since the next line reads the value or the error according
    // to c.ok.
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    EXPECT_EQ(c.ok ? *r : r.error(), c.want) << c.body;
  }
  auto sent = stub.requests_to("/api/skills/submit");
  ASSERT_EQ(sent.size(), std::size(cases));
  EXPECT_TRUE(stub.authorized(sent[0]));
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["url"], address);
  ASSERT_EQ(body["files"].size(), 3u);
  // SKILL.md leads, followed by the fetched files in their order; an empty file is still sent,
  // with empty data.
  EXPECT_EQ(body["files"][0], (nlohmann::json{{"data", "IyBUaWR5Cg=="}, {"path", "SKILL.md"}}));
  EXPECT_EQ(body["files"][1]["path"], "manifest.json");
  EXPECT_EQ(body["files"][2], (nlohmann::json{{"data", ""}, {"path", "empty.txt"}}));
}

}  // namespace
}  // namespace velk::cloud_link
