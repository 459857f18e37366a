/*
 * Runs the update check against a loopback stub server and compares the returned status, the
 * manager's pending offer and the events sent to the window. Fixture ties these together: its
 * environment points at the stub, uses a fixed clock and records what `emit` receives. Tests
 * script a reply with `serve`, or preset a state through the manager, before they call
 * `check_update` or `startup_check`. Request counts then show whether a refused check stayed off
 * the network.
 */
#include "updater/check.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "i18n/i18n.hpp"
#include "testkit/stub_server.hpp"

namespace velk::updater {
namespace {

using namespace std::chrono_literals;

// Builds a manifest whose one platform entry is `platform_key()`, the name the check falls back to
// while `env.platform` is empty. The values are pasted in unescaped, so they must hold no quotes
// or backslashes.
std::string manifest(const std::string& version, const std::string& notes = "Notes") {
  return R"({"version":")" + version + R"(","notes":")" + notes +
         R"(","pub_date":"2025-03-01T08:00:00Z","platforms":{")" + platform_key() +
         R"(":{"url":"https://example.invalid/p.tar.gz","signature":"s"}}})";
}

// A public key line of the right form; the check only needs to know the build could verify.
constexpr const char* kSomeKey = "RWSakq0Ks7tibmeNFjKmLShJLhGvJALl+78RWnMixyGirZVLkBLM/CpB";

// The `emit` callback captures `this`, so a fixture has to stay where it was built. The mutex
// guards `events`, because a check may run on another thread, as in the start-up test.
struct Fixture {
  testkit::StubServer server;
  UpdateManager manager;
  Environment env;
  std::mutex m;
  std::vector<UpdateStatus> events;
  Fixture() {
    // The tests compare user texts word for word, so the language is pinned first.
    i18n::set_current_language(i18n::Lang::en);
    env.public_key = kSomeKey;
    env.manifest_url = server.base_url() + "/latest.json";
    env.current_version = "1.2.10";
    // A fixed clock makes `checked_at` predictable: the final 004 are the milliseconds that come
    // back as ".004".
    env.wall_clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1740816942004)); };
    env.emit = [this](const UpdateStatus& s) {
      std::lock_guard lock(m);
      events.push_back(s);
    };
  }
  void serve(int status, std::string body) {
    testkit::Reply r;
    r.status = status;
    r.chunks = {std::move(body)};
    server.script("GET", "/latest.json", r);
  }
};

TEST(UpdateCheck, OutcomesOfOneCheck) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string state;
    std::string error;
  };
  // 1.2.9 against 1.2.10 shows that the parts compare as numbers; as plain text "1.2.9" would sort
  // higher and be offered. The release candidate ranks below its own final version, so it is no
  // update either.
  const Case cases[] = {
      {"newer", 200, manifest("1.2.11"), "available", ""},
      {"same", 200, manifest("1.2.10"), "none", ""},
      {"older", 200, manifest("1.2.9"), "none", ""},
      {"pre-release of the running one", 200, manifest("1.2.10-rc.1"), "none", ""},
      {"no content", 204, "", "none", ""},
      {"not found", 404, "{}", "error", "The update server has not provided any version information yet."},
      {"no manifest", 200, "<html>", "error", "The update server has not provided any version information yet."},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.serve(c.status, c.body);
    UpdateStatus after = check_update(f.manager, f.env);
    EXPECT_EQ(after.state, c.state) << c.what;
    EXPECT_EQ(after.error, c.error) << c.what;
    EXPECT_EQ(after.checked_at, "2025-03-01T08:15:42.004+00:00") << c.what;
    EXPECT_EQ(f.manager.pending().has_value(), c.state == "available") << c.what;
    // A completed check sends two events, "checking" and the outcome. The assert stops here on a
    // wrong count, before the lines below index the vector.
    ASSERT_EQ(f.events.size(), 2u) << c.what;
    EXPECT_EQ(f.events[0].state, "checking") << c.what;
    EXPECT_EQ(f.events[1].state, c.state) << c.what;
    if (c.state == "available") {
      ASSERT_TRUE(after.info);
      EXPECT_EQ(after.info->version, "1.2.11");
      EXPECT_EQ(after.info->current, "1.2.10");
      EXPECT_EQ(after.info->notes, "Notes");
      EXPECT_EQ(after.info->date, "2025-03-01T08:00:00+00:00");
    }
  }
}

// A build without a usable verification key can never install an update: the check says so
// instead of offering one, and asks the server nothing.
TEST(UpdateCheck, ABuildWithoutAVerificationKeyOffersNothing) {
  for (const char* key : {"", "not a key"}) {
    Fixture f;
    f.env.public_key = key;
    // The server does hold a newer version, so the error can come only from the key.
    f.serve(200, manifest("1.2.11"));
    UpdateStatus after = check_update(f.manager, f.env);
    EXPECT_EQ(after.state, "error") << key;
    EXPECT_EQ(after.error, "This build has no key to verify updates with, so it cannot install any. A newer version "
                           "has to be installed by hand.")
        << key;
    EXPECT_FALSE(after.info) << key;
    EXPECT_FALSE(f.manager.pending()) << key;
    EXPECT_TRUE(f.server.requests_to("/latest.json").empty()) << key;
  }
}

TEST(UpdateCheck, FailureKeepsTheOfferAndNothingClearsIt) {
  Fixture f;
  f.serve(200, manifest("1.3.0"));
  ASSERT_EQ(check_update(f.manager, f.env).state, "available");
  // With the server gone the next check fails in the request itself, not on a reply it cannot use.
  f.server.stop();
  UpdateStatus failed = check_update(f.manager, f.env);
  EXPECT_EQ(failed.state, "error");
  EXPECT_TRUE(failed.error.starts_with("Checking for updates failed: ")) << failed.error;
  ASSERT_TRUE(failed.info) << "a failed check keeps the earlier offer";
  EXPECT_EQ(failed.info->version, "1.3.0");
  ASSERT_TRUE(f.manager.pending());
  // The first event of the next check still shows the earlier offer.
  EXPECT_EQ(f.events[2].state, "checking");
  // The first check sent events 0 and 1, so index 2 opens the second one, which at that point has
  // cleared only the error text.
  EXPECT_TRUE(f.events[2].info);

  testkit::StubServer again;
  f.env.manifest_url = again.base_url() + "/latest.json";
  testkit::Reply none;
  none.status = 204;
  again.script("GET", "/latest.json", none);
  UpdateStatus cleared = check_update(f.manager, f.env);
  EXPECT_EQ(cleared.state, "none");
  EXPECT_FALSE(cleared.info);
  EXPECT_FALSE(f.manager.pending());
}

TEST(UpdateCheck, NoSecondCheckWhileOneRuns) {
  for (const char* busy : {"checking", "downloading", "installing"}) {
    Fixture f;
    f.serve(200, manifest("1.2.11"));
    // Setting the state through the manager sends no event, so `events` stays empty unless the
    // check wrongly starts. The 7 is a marker that must come back untouched.
    f.manager.change([&](UpdateStatus& s) {
      s.state = busy;
      s.downloaded = 7;
    });
    UpdateStatus same = check_update(f.manager, f.env);
    EXPECT_EQ(same.state, busy);
    EXPECT_EQ(same.downloaded, 7u);
    EXPECT_TRUE(f.events.empty()) << busy;
    EXPECT_EQ(f.server.request_count(), 0u) << busy;
  }
}

TEST(UpdateCheck, StartupCheckFollowsTheSwitchAndStops) {
  for (bool on : {true, false}) {
    Fixture f;
    f.serve(200, manifest("1.2.11"));
    startup_check(f.manager, f.env, [on] { return on; }, 1ms, {});
    EXPECT_EQ(f.manager.status().state, on ? "available" : "idle");
  }
  // After the user's own check and a failed installation, the start-up check leaves their outcome.
  for (const char* after : {"error", "available", "none"}) {
    Fixture f;
    f.serve(200, manifest("1.2.11"));
    // A check that started would clear the error text, so "kept" surviving proves that none did.
    f.manager.change([&](UpdateStatus& s) {
      s.state = after;
      s.error = "kept";
    });
    startup_check(f.manager, f.env, [] { return true; }, 1ms, {});
    EXPECT_EQ(f.manager.status().state, after);
    EXPECT_EQ(f.manager.status().error, "kept");
    EXPECT_EQ(f.server.request_count(), 0u) << after;
  }
  Fixture f;
  f.serve(200, manifest("1.2.11"));
  std::stop_source stop;
  // With a delay of an hour, `join` returns promptly only if the stop request ends the wait. A
  // stop that arrives before the wait begins works as well.
  std::jthread waiting([&] { startup_check(f.manager, f.env, [] { return true; }, std::chrono::hours(1), stop.get_token()); });
  stop.request_stop();
  waiting.join();
  EXPECT_EQ(f.server.request_count(), 0u);
}

}  // namespace
}  // namespace velk::updater
