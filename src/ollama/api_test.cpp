#include "ollama/api.hpp"

#include <gtest/gtest.h>

#include "ollama/test_support.hpp"
#include "testkit/ollama_server_stub.hpp"

namespace velk::ollama {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(LocalApi, ModelNamesCompareWithTheirLatestTag) {
  EXPECT_EQ(with_latest_tag("Llama3"), "llama3:latest");
  EXPECT_EQ(with_latest_tag("  Qwen3:8B \t"), "qwen3:8b");
  EXPECT_EQ(with_latest_tag("ns/model"), "ns/model:latest");
  EXPECT_EQ(with_latest_tag("ÉCOLE"), "école:latest") << "all scripts are lower-cased";
  EXPECT_TRUE(same_model("llama3", "LLAMA3:latest"));
  EXPECT_FALSE(same_model("llama3:8b", "llama3"));
  EXPECT_FALSE(same_model("", ""));
  EXPECT_FALSE(same_model("  ", ":latest")) << "a blank first name never matches";
  EXPECT_TRUE(same_model("qwen3:8b ", " Qwen3:8B"));
}

TEST(LocalApi, TheVersionCountsWhateverTheStatus) {
  testkit::StubServer server;
  server.script("GET", "/api/version", testkit::json_reply({{"version", "0.9.1"}}, 500));
  EXPECT_EQ(version(server.base_url(), 1s), "0.9.1");
  server.script("GET", "/api/version", testkit::json_reply({{"version", 3}}));
  EXPECT_FALSE(version(server.base_url(), 1s));
  server.script("GET", "/api/version", testkit::text_reply("not json"));
  EXPECT_FALSE(version(server.base_url(), 1s));
  EXPECT_FALSE(version("http://127.0.0.1:" + std::to_string(testing::free_port()), 1s));
  EXPECT_FALSE(version("not a url", 1s));
}

TEST(LocalApi, InstalledModelsReadEachUsableElement) {
  testkit::StubServer server;
  Json tags = {{"models",
                {testkit::OllamaServerStub::tags_model("llama3:latest"),
                 {{"model", "no name"}},
                 "not an object",
                 {{"name", "frac:1b"}, {"size", 1.5e9}, {"details", "flat"}},
                 {{"name", "neg:1b"}, {"size", -4}, {"modified_at", 5}}}}};
  server.script("GET", "/api/tags", testkit::json_reply(tags));
  auto models = list_models(server.base_url(), 1s);
  ASSERT_TRUE(models) << models.error();
  ASSERT_EQ(models->size(), 3u);
  EXPECT_EQ((*models)[0].name, "llama3:latest");
  EXPECT_EQ((*models)[0].size_bytes, 4'700'000'000u);
  EXPECT_EQ((*models)[0].parameter_size, "8.0B");
  EXPECT_EQ((*models)[0].quantization, "Q4_K_M");
  EXPECT_EQ((*models)[0].modified_at, "2026-10-01T12:00:00.123456789+02:00");
  EXPECT_EQ((*models)[1].size_bytes, 0u) << "a fractional size";
  EXPECT_EQ((*models)[1].parameter_size, "");
  EXPECT_EQ((*models)[2].size_bytes, 0u);
  EXPECT_EQ((*models)[2].modified_at, "");

  server.script("GET", "/api/tags", testkit::json_reply({{"other", 1}}));
  auto none = list_models(server.base_url(), 1s);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  server.script("GET", "/api/tags", testkit::text_reply("nope", 404));
  auto missing = list_models(server.base_url(), 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "HTTP 404 Not Found");
  server.script("GET", "/api/tags", testkit::text_reply("{broken", 200));
  EXPECT_FALSE(list_models(server.base_url(), 1s));
}

TEST(LocalApi, LoadedModelsNeverFailAndWriteTheirKeysInOrder) {
  EXPECT_TRUE(loaded_models("http://127.0.0.1:" + std::to_string(testing::free_port()), 1s).empty());
  testkit::StubServer server;
  server.script("GET", "/api/ps", testkit::json_reply({{"models",
                                                       {{{"name", "qwen3:8b"}, {"size_vram", 5000}, {"size", 6000}},
                                                        {{"size", 1}},
                                                        {{"name", "cpu:1b"}, {"size_vram", -1}}}}}));
  auto loaded = loaded_models(server.base_url(), 1s);
  ASSERT_EQ(loaded.size(), 2u);
  velk::json::OrderedJson out = velk::json::OrderedJson::object();
  write_loaded(out, loaded);
  EXPECT_EQ(velk::json::dump(out),
            R"({"loaded":[{"name":"qwen3:8b","size_vram":5000,"size":6000},{"name":"cpu:1b","size_vram":0,"size":0}]})");
  velk::json::OrderedJson empty = velk::json::OrderedJson::object();
  write_loaded(empty, {});
  EXPECT_EQ(velk::json::dump(empty), R"({"loaded":[]})");
}

}  // namespace
}  // namespace velk::ollama
