#pragma once
// Test support of the local API's tests: every remote address points at a closed port until a
// test points one at its stub, the interface language is English, the data folder is temporary,
// and the model client's catalogues can be filled without any fetch.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <optional>

#include "llm_client/clock.hpp"
#include "llm_client/client.hpp"
#include "llm_client/test_isolation.hpp"
#include "testkit/provider_stubs.hpp"
#include "util/test_tempdir.hpp"

namespace velk::proxy::testing {

class ProxyTest : public ::testing::Test {
 protected:
  // Before the derived fixtures' members, so their stubs' addresses win over the closed port.
  ProxyTest() { llm_client::testing::isolate(tmp.path() / "routing"); }

  // A free model record of a provider ("openrouter" ids as they are, others "<provider>:<id>").
  static llm_client::FreeModel free_model(std::string provider, std::string id, std::string name = {},
                                          std::uint64_t context = 8192, bool vision = false, std::string tier = {}) {
    llm_client::FreeModel m;
    m.provider = provider;
    m.id = provider == "openrouter" ? id : provider + ":" + id;
    m.name = name.empty() ? id : name;
    m.context_length = context;
    m.vision = vision;
    m.tier = std::move(tier);
    return m;
  }
  static llm_client::PaidModel paid_model(std::string id, double in, double out, std::uint64_t context = 0) {
    llm_client::PaidModel m;
    m.id = id;
    m.name = id;
    m.prompt_usd_per_m = in;
    m.completion_usd_per_m = out;
    m.context_length = context;
    return m;
  }

  // Fills the catalogue as if it had just been fetched, so no list is fetched. A fetch an earlier
  // call started ends first: on a loaded machine it could land after the fill and replace it.
  void catalogue(std::vector<llm_client::FreeModel> openrouter_free, std::vector<llm_client::PaidModel> paid,
                 std::map<std::string, std::vector<llm_client::FreeModel>> providers = {}) {
    auto& fetches = client.state().catalogue_fetches;
    std::vector<util::FetchGuard*> guards{&fetches.openrouter};
    {
      std::lock_guard lock(client.state().catalogue_mutex);
      for (auto& [name, guard] : fetches.providers) guards.push_back(guard.get());
      for (auto& [name, guard] : fetches.paid_own) guards.push_back(guard.get());
    }
    for (auto* guard : guards) ASSERT_TRUE(guard->wait_idle(std::chrono::seconds(60))) << "a catalogue fetch never ended";
    const auto config = client.config();
    std::lock_guard lock(client.state().catalogue_mutex);
    auto& cat = client.state().catalogue;
    cat.openrouter_free = std::move(openrouter_free);
    cat.openrouter_paid = std::move(paid);
    cat.loaded = true;
    cat.fetched_at = llm_client::steady_now();
    cat.providers.clear();
    for (auto& [name, models] : providers) {
      llm_client::ProviderModels pm;
      auto key = config.api_keys.find(name);
      pm.key = key == config.api_keys.end() ? std::string() : key->second;
      pm.models = std::move(models);
      pm.fetched_at = llm_client::steady_now();
      pm.live = true;
      cat.providers[name] = std::move(pm);
    }
  }

  util::testing::TempDir tmp;
  llm_client::ModelClient client;
};

// The events of a streamed answer: the text of its deltas, its error event, whether it ended.
struct StreamSeen {
  std::string text;
  std::optional<nlohmann::json> error;
  bool done = false;
};
inline StreamSeen read_events(const std::string& body) {
  StreamSeen seen;
  std::size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    auto end = body.find("\n\n", at);
    std::string payload = body.substr(at + 6, end - at - 6);
    at = end;
    if (payload == "[DONE]") {
      seen.done = true;
      continue;
    }
    auto e = nlohmann::json::parse(payload);
    if (e.contains("error")) {
      seen.error = e["error"];
    } else if (e["choices"][0]["delta"].contains("content")) {
      seen.text += e["choices"][0]["delta"]["content"].get<std::string>();
    }
  }
  return seen;
}

// A paid route (OpenAI) that breaks, with the free route (OpenRouter) behind it: before any text
// the free route answers the stream whole; after the first words the client keeps them and the
// stream ends with an error event, with no other model's answer after them.
struct MidStreamCase {
  const char* name;
  testkit::Reply paid;     // the paid route's answer
  std::string text;        // what the client reads
  bool error;              // the stream ends with an error event
  std::size_t free_calls;  // the free route's requests
  const char* code = "";   // the error event's code
};
inline std::vector<MidStreamCase> mid_stream_cases() {
  const nlohmann::json refused = {{"error", {{"message", "Incorrect API key provided"}, {"code", 401}}}};
  // An event that does not read (its JSON never closes) between two good ones, the end mark after
  // them: a piece of the answer is lost, so it is no finished answer either.
  testkit::Reply damaged = testkit::sse_reply({testkit::content_delta("Hello "), testkit::content_delta("world")});
  damaged.chunks.insert(damaged.chunks.begin() + 1, "data: {\"choices\":[{\"delta\":{\"content\":\"big \"}\n\n");
  return {
      {"a damaged event after the first words: they stay, an error follows", damaged, "Hello ", true, 0,
       "INVALID_RESPONSE"},
      {"refused before any text: the free route answers", testkit::error_reply(401, "Incorrect API key provided"),
       "From the free model.", false, 1},
      {"broken after the first words: they stay, an error follows",
       testkit::sse_reply({testkit::content_delta("Half an "), testkit::content_delta("answer"), refused}, false),
       "Half an answer", true, 0, "AUTH_INVALID"},
      // A stream whose connection ends without the end mark was cut short: never a finished answer.
      {"cut after the first words without its end mark: an error follows",
       testkit::sse_reply({testkit::content_delta("Half an "), testkit::content_delta("answer")}, false), "Half an answer",
       true, 0, "NETWORK"},
  };
}

}  // namespace velk::proxy::testing
