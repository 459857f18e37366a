#pragma once
// Test code only: the model settings under which the scripted model on loopback is the paid
// OpenAI route (no price cap, so the router keeps it).
#include "llm_client/client.hpp"

namespace velk::code::agent::testing {

inline llm_client::ModelConfig stub_paid_config() {
  llm_client::ModelConfig c;
  c.paid_enabled = true;
  c.paid_provider = "openai";
  c.paid_model = "openai/gpt-4.1";
  c.api_keys = {{"openai", "sk-test"}};
  c.paid_api_key = "sk-test";
  c.pricey_usd_per_m = 0;
  return c;
}

}  // namespace velk::code::agent::testing
