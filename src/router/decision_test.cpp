/*
 * Pins the JSON form of RouteDecision, including which members stay out of it.
 */
#include "router/decision.hpp"

#include <gtest/gtest.h>

namespace velk::router {
namespace {

TEST(RouteDecision, FifteenMembersInOrder) {
  RouteDecision d;
  d.mode = "auto";
  d.tier = 2;
  d.model = "m";
  // This id and pricey_allowed are missing from the expected text, and clearing both below leaves
  // the JSON equal.
  d.judge_id = "1-0";
  d.pricey_allowed = true;
  EXPECT_EQ(decision_to_json(d).dump(),
            R"({"mode":"auto","evaluated":false,"requested_tier":0,"tier":2,"target_tier":0,"model":"m","reason":"",)"
            R"("kind":"","evaluator_model":"","notice":null,"max_tier":0,"pin_model":"","effort":"","complexity":0,)"
            R"("task_type":""})");
  RouteDecision plain = d;
  plain.judge_id.clear();
  plain.pricey_allowed = false;
  EXPECT_EQ(decision_to_json(d), decision_to_json(plain));
  // An empty notice is written as null, a set one as a string.
  d.notice = "n";
  EXPECT_EQ(decision_to_json(d)["notice"], "n");
}

}  // namespace
}  // namespace velk::router
