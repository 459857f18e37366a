/*
 * Runs routing_config over a table of modes, local switches and source lists, and checks the
 * trimming of model names.
 */
#include "maintenance/client_model.hpp"

#include <gtest/gtest.h>

namespace velk::maintenance {
namespace {

TEST(ClientModel, RoutingConfigFromTheClientSettings) {
  struct Case {
    std::string mode;
    bool local_enabled;
    std::vector<std::string> sources;
    std::string expected;
  } cases[] = {
      {"auto", true, {}, "auto"},
      {"local", true, {}, "local"},
      {"local", false, {}, "auto"},  // local AI switched off
      {"auto", true, {"local"}, "local"},
      {"auto", false, {"local"}, "auto"},
      {"auto", true, {"local", "free"}, "auto"},
  };
  // The rows show that a sole "local" source forces local mode only while local models are
  // enabled, and that a second source lifts the force.
  for (const auto& c : cases) {
    llm_client::ModelConfig config;
    config.routing_mode = c.mode;
    config.local_enabled = c.local_enabled;
    config.model_source = c.sources;
    config.local_model = "  qwen  ";
    // Trims to nothing and so must come back as "auto".
    config.free_model = " ";
    EXPECT_EQ(routing_config(config).mode, c.expected) << c.mode << " " << c.local_enabled;
    EXPECT_EQ(routing_config(config).local_model, "qwen");
    EXPECT_EQ(routing_config(config).free_model, "auto");
  }
}

}  // namespace
}  // namespace velk::maintenance
