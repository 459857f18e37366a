/*
 * Checks the catalogue filters on hand-made models with stub callbacks. Words, prices and key
 * lookup share one table, while the plan, sibling and policy rules have tests of their own. The
 * constant stubs answer the same for every id, so differences between rows come from the filters
 * themselves.
 */
#include "router/catalogue_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velk::router {
namespace {

using namespace std::chrono;

using router::ModelUse;


// Sets only the id and the output price, the two fields these filters read.
llm_client::PaidModel paid(std::string id, double price_out) {
  llm_client::PaidModel m;
  m.id = std::move(id);
  m.completion_usd_per_m = price_out;
  return m;
}

const router::HasKeyedProvider kAnyKey = [](std::string_view) { return true; };

const router::HasKeyedProvider kNoKey = [](std::string_view) { return false; };

const router::PlanHasModel kNoPlan = [](std::string_view, ModelUse) { return true; };

TEST(RouterFilters, WordsPricesAndRoutes) {
  struct Case {
    std::string id;
    double price;
    bool route, chat, sibling;
  };
  // The preview row passes for chat alone, because that filter tests 10 words and the others 11.
  // "imagery-large" fails since words match anywhere in the id, here "image", and the upper-case
  // ids fail because the id is lower-cased first.
  std::vector<Case> cases = {
      {"vendor/model", 1.0, true, true, true},
      {"Vendor/Model-TTS", 1.0, false, false, false},
      {"vendor/model", 0.0, false, false, false},
      {"vendor/model", -1.0, false, false, false},
      {"vendor/model", std::nan(""), false, false, false},
      {"vendor/model-preview", 1.0, false, true, false},
      {"vendor/model:free", 1.0, false, false, false},
      {"vendor/imagery-large", 1.0, false, false, false},
      {"vendor/EMBEDDING-3", 1.0, false, false, false},
  };
  for (const auto& c : cases) {
    auto m = paid(c.id, c.price);
    EXPECT_EQ(router::is_paid_route_candidate(m, nullptr, ModelUse::chat, kAnyKey, kNoPlan), c.route) << c.id;
    EXPECT_EQ(router::is_paid_chat_candidate(m, kAnyKey), c.chat) << c.id;
    // The cap of 5.0 lies above every price in the table, so no row fails because of it.
    EXPECT_EQ(router::is_cheaper_sibling(m, std::nullopt, 5.0), c.sibling) << c.id;
  }
  // The same kind of entry passes in the table, so only the missing key rejects it here.
  EXPECT_FALSE(router::is_paid_route_candidate(paid("v/m", 1), nullptr, ModelUse::chat, kNoKey, kNoPlan));
  EXPECT_FALSE(router::is_paid_chat_candidate(paid("v/m", 1), kNoKey));
}

TEST(RouterFilters, HostedPlanReplacesKeys) {
  router::HostedPlan plan{{"a/listed", "a/chat-only"}};
  router::PlanHasModel plan_has = [](std::string_view id, ModelUse use) {
    return id == "a/listed" || (id == "a/chat-only" && use == ModelUse::chat);
  };
  // Accepted without any key, since the plan takes the place of the key lookup.
  EXPECT_TRUE(router::is_paid_route_candidate(paid("a/listed", 1), &plan, ModelUse::code, kNoKey, plan_has));
  // Both callbacks would accept this id; its absence from the plan's list is enough to reject it.
  EXPECT_FALSE(router::is_paid_route_candidate(paid("a/other", 1), &plan, ModelUse::chat, kAnyKey, kNoPlan));
  // Being listed is not enough either: the plan admits this id for chat but not for code.
  EXPECT_FALSE(router::is_paid_route_candidate(paid("a/chat-only", 1), &plan, ModelUse::code, kAnyKey, plan_has));
  EXPECT_TRUE(router::is_paid_route_candidate(paid("a/chat-only", 1), &plan, ModelUse::chat, kNoKey, plan_has));
}

TEST(RouterFilters, CheaperSibling) {
  auto prefix = router::vendor_prefix("openai/gpt-x");
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(*prefix, "openai/");
  // The price equals the cap, so a model counts among its own siblings.
  EXPECT_TRUE(router::is_cheaper_sibling(paid("openai/gpt-x", 2.0), std::string_view(*prefix), 2.0));  // itself
  EXPECT_TRUE(router::is_cheaper_sibling(paid("openai/gpt-mini", 0.5), std::string_view(*prefix), 2.0));
  EXPECT_FALSE(router::is_cheaper_sibling(paid("openai/gpt-big", 2.5), std::string_view(*prefix), 2.0));
  EXPECT_FALSE(router::is_cheaper_sibling(paid("other/gpt", 0.5), std::string_view(*prefix), 2.0));
  EXPECT_FALSE(router::vendor_prefix("local-model").has_value());
  // Without a prefix the vendor is not compared, and the entry rejected above passes.
  EXPECT_TRUE(router::is_cheaper_sibling(paid("other/gpt", 0.5), std::nullopt, 2.0));
}

TEST(RouterFilters, AllowedCandidates) {
  struct Candidate {
    std::string id;
    double price = 0;
  };
  std::vector<Candidate> candidates = {{"a/plain"}, {"a/uncensored"}, {"a/chat-only"}};
  router::IsUncensored marked = [](std::string_view id) { return id == "a/uncensored"; };
  auto ids = [](const std::vector<Candidate>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.id);
    return out;
  };
  using Strings = std::vector<std::string>;
  EXPECT_EQ(ids(router::allowed_candidates(candidates, "both", std::nullopt, kNoPlan, marked)),
            (Strings{"a/plain", "a/uncensored", "a/chat-only"}));
  EXPECT_EQ(ids(router::allowed_candidates(candidates, "unrestricted", std::nullopt, kNoPlan, marked)),
            (Strings{"a/uncensored"}));
  EXPECT_EQ(ids(router::allowed_candidates(candidates, "restricted", std::nullopt, kNoPlan, marked)),
            (Strings{"a/plain", "a/chat-only"}));
  // An unknown policy behaves like "restricted", so a mistyped setting drops the marked models
  // instead of admitting them.
  EXPECT_EQ(ids(router::allowed_candidates(candidates, "whatever", std::nullopt, kNoPlan, marked)),
            (Strings{"a/plain", "a/chat-only"}));

  router::PlanHasModel plan = [](std::string_view id, ModelUse use) { return id != "a/chat-only" || use == ModelUse::chat; };
  EXPECT_EQ(ids(router::allowed_candidates(candidates, "both", std::string_view("code"), plan, marked)),
            (Strings{"a/plain", "a/uncensored"}));
  // The label is compared exactly: "Code" counts as chat, so "a/chat-only" stays and all three
  // remain.
  EXPECT_EQ(ids(router::allowed_candidates(candidates, "both", std::string_view("Code"), plan, marked)).size(), 3u);
  EXPECT_EQ(ids(router::allowed_candidates(candidates, "both", std::nullopt, plan, marked)).size(), 3u);
}

}  // namespace
}  // namespace velk::router
