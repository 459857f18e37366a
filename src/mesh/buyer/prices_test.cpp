// The mesh's price list as the router reads it: the cloud's answer turned into models, the
// minute's cache, the verified filter and the two switches.
#include "mesh/buyer/prices.hpp"

#include <gtest/gtest.h>

#include "mesh/node/test_env.hpp"

namespace velk::mesh::buyer {
namespace {

using nlohmann::json;

// Builds a cloud answer in which prices and models are separate lists tied together by id: the
// prices and the rate sit under prices.body, the descriptions under models. A null argument leaves
// the "verified" key out altogether, which is not the same as an empty map of counts.
json answer_with(json verified) {
  json a = {{"prices",
             {{"body",
               {{"rate", 2'500'000},
                {"models",
                 {{{"id", "big"}, {"price_in", 100}, {"price_out", 300}, {"providers", 3}, {"free", 1}},
                  {{"id", "small"}, {"price_in", 5}, {"price_out", 7}, {"providers", 0}, {"free", 0}}}}}}}},
            {"models",
             {{{"id", "big"}, {"name", "Big One"}, {"strength", 300}, {"vision", true}, {"code", true}, {"context", 32768},
               {"license_note", "research only"}},
              {{"id", "small"}},
              {{"id", "unpriced"}, {"strength", -1}, {"context", "lots"}}}}};
  if (!verified.is_null()) a["verified"] = verified;
  return a;
}

TEST(MeshPrices, TheAnswerBecomesModelsWithDefaultsForWhatIsMissing) {
  auto models = read_prices(answer_with({{"big", 2}}));
  ASSERT_EQ(models.size(), 3u);
  // The strength of 300 does not fit the 8-bit field and wraps to 300 - 256 = 44. The rate of
  // 2'500'000 comes out as 2.5, so it is sent in millionths.
  EXPECT_EQ(models[0], (MeshModel{"big", "Big One", 44, true, true, 32768, 100, 300, 2.5, 3, 1, 2, "research only"}));
  // With no name given the id stands in for it, and a model absent from the verified map counts
  // zero.
  EXPECT_EQ(models[1], (MeshModel{"small", "small", 5, false, false, 8192, 5, 7, 2.5, 0, 0, 0, ""}));
  // A strength of -1 and a context that is text fall back to 5 and 8192. The rate belongs to the
  // whole list, so even a model without a price entry carries it.
  EXPECT_EQ(models[2], (MeshModel{"unpriced", "unpriced", 5, false, false, 8192, 0, 0, 2.5, 0, 0, 0, ""}));
  // Without verified counts no host counts as verified.
  for (const auto& m : read_prices(answer_with(nullptr))) EXPECT_EQ(m.verified, 0u) << m.id;
  EXPECT_TRUE(read_prices(json::object()).empty());
  EXPECT_TRUE(read_prices(json{{"models", "none"}}).empty());
}

// Signs in and turns mesh_use on but leaves set_app to each test, so a test can also look at the
// mesh before it is started.
class MeshPriceCache : public MeshCloudFixture {
 protected:
  MeshPriceCache() {
    env_->sign_in(access());
    env_->change([](settings::AppSettings& s) { s.mesh_use = true; });
    stub_.with_mesh([](auto& a) { a.prices = answer_with({{"big", 2}}); });
  }
  std::shared_ptr<ScriptedEnv> env_ = std::make_shared<ScriptedEnv>();
  Mesh mesh_{seed_of(5)};
};

TEST_F(MeshPriceCache, NothingBeforeStartAndTheListIsAskedOnceAMinute) {
  EXPECT_TRUE(fetch_prices(mesh_).empty());
  EXPECT_FALSE(mesh_enabled(mesh_));
  EXPECT_FALSE(shared_only(mesh_));
  EXPECT_EQ(stub_.count("/api/mesh/prices"), 0u);

  mesh_.buyer.set_app(env_);
  EXPECT_EQ(fetch_prices(mesh_).size(), 3u);
  // Answered from the cache: the request count below stays at one.
  EXPECT_EQ(fetch_prices(mesh_).size(), 3u);
  EXPECT_EQ(stub_.count("/api/mesh/prices"), 1u);

  // Stale: asked again; a failing cloud leaves the old list in use.
  mesh_.buyer.prices_fresh = std::chrono::milliseconds(0);
  // With a freshness of zero the next call has to ask again. The count of two below shows that it
  // did, so the three models can only be the cached ones.
  stub_.on("GET", "/api/mesh/prices", [](const testkit::RecordedRequest&) {
    return testkit::json_reply({{"error", "down"}}, 503);
  });
  EXPECT_EQ(fetch_prices(mesh_).size(), 3u);
  EXPECT_EQ(stub_.count("/api/mesh/prices"), 2u);
}

TEST_F(MeshPriceCache, TheBuyableModelsAndTheSwitchesFollowTheSettings) {
  mesh_.buyer.set_app(env_);
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& m : priced_models(mesh_)) out.push_back(m.id);
    return out;
  };
  EXPECT_EQ(ids(), std::vector<std::string>{"big"});
  // The other two models have no providers, so dropping the verified filter adds nothing to the
  // list.
  env_->change([](auto& s) { s.mesh_verified_only = false; });
  EXPECT_EQ(ids(), std::vector<std::string>{"big"}) << "a model nobody offers is left out";

  EXPECT_TRUE(mesh_enabled(mesh_));
  env_->sign_out();
  EXPECT_FALSE(mesh_enabled(mesh_));
  // Signed in again first, so that mesh_use alone accounts for the next false.
  env_->sign_in(access());
  env_->change([](auto& s) { s.mesh_use = false; });
  EXPECT_FALSE(mesh_enabled(mesh_));

  struct Case {
    const char* source;
    bool only;
  };
  // "all" fails because it does not name "shared"; "local" beside it does no harm, while "free" or
  // "paid" does, in either order.
  for (const auto& c : {Case{"shared", true}, Case{"all", false}, Case{"shared,free", false},
                        Case{"paid,shared", false}, Case{"local,shared", true}}) {
    env_->change([&](auto& s) { s.model_source = c.source; });
    EXPECT_EQ(shared_only(mesh_), c.only) << c.source;
  }
}

}  // namespace
}  // namespace velk::mesh::buyer
