/*
 * Holds the catalogue document against the settings record and pins what the summary lets through.
 * The first test parses the document and compares each entry's default with the serialized default
 * record, so a default changed on one side alone fails here. The others feed whole, partial and
 * malformed values to settings_summary and check which keys survive.
 */
#include "settings/catalogue.hpp"

#include <gtest/gtest.h>

#include <set>

#include "settings/settings.hpp"
#include "vault/vault.hpp"

namespace velk::settings {
namespace {

using nlohmann::json;

TEST(Catalogue, DocumentDescribesRealKeysWithTheirDefaults) {
  json doc = json::parse(catalogue_document());
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 86u);
  // One object per line.
  EXPECT_EQ(std::count(catalogue_document().begin(), catalogue_document().end(), '{'), 86);
  const json defaults = serialize_settings(default_record());
  std::set<std::string> synced;
  for (auto k : vault::synced_keys()) synced.insert(std::string(k));
  int synced_flags = 0, guarded_flags = 0;
  for (const auto& e : doc) {
    const std::string key = e.at("key");
    ASSERT_TRUE(defaults.contains(key)) << key;
    const json& def = defaults.at(key);
    if (def.is_number() && e.at("default").is_number()) {
      // A float 0.3 widened to double is not the double 0.3, so both sides are narrowed to float
      // before they are compared.
      EXPECT_FLOAT_EQ(def.get<float>(), e.at("default").get<float>()) << key;  // temperature is a float
    } else {
      EXPECT_EQ(def, e.at("default")) << key;
    }
    // Flagged keys must be synced keys; the total of 48 further down catches a flag that was
    // dropped.
    if (e.contains("synced")) {
      ++synced_flags;
      EXPECT_TRUE(synced.count(key)) << key;
    }
    if (e.contains("guarded")) ++guarded_flags;
    if (e.at("kind") == "choice" && e.at("default").is_string()) {
      const auto& options = e.at("options");
      EXPECT_NE(std::find(options.begin(), options.end(), e.at("default")), options.end()) << key;
    }
  }
  EXPECT_EQ(synced_flags, 48);
  EXPECT_EQ(guarded_flags, 16);
}

TEST(Catalogue, SummaryOfTheDefaultRecord) {
  AppSettings s = default_record();
  s.api_keys.openai = "sk-secret";
  s.user_name = "Ada";
  json summary = settings_summary(serialize_settings(s));
  EXPECT_EQ(summary.size(), 82u);
  EXPECT_EQ(summary.begin().key(), "advisor_max_calls");
  EXPECT_EQ(summary.at("stop_shortcuts"), json({"Ctrl+Alt+Pause", "Ctrl+Alt+Shift+S"}));
  EXPECT_EQ(summary.at("zorv_visible"), false);
  for (auto absent : {"api_keys", "connectors", "user_name", "system_prompt", "ollama_base_url",
                      "swarm_worker_model", "workspace_path", "memory_vault_path", "chat_model"})
    EXPECT_FALSE(summary.contains(absent)) << absent;
  // Searches the whole text, so the key would be found under any member name.
  EXPECT_EQ(summary.dump().find("sk-secret"), std::string::npos);
}

TEST(Catalogue, SummaryEdgeCases) {
  json partial = serialize_settings(default_record());
  partial.erase("routing_mode");
  EXPECT_FALSE(settings_summary(partial).contains("routing_mode"));
  // The summary skips a key the settings lack: 82 members less the erased one leave 81.
  EXPECT_EQ(settings_summary(partial).size(), 81u);
  for (const json& v : {json::array({1, 2}), json(nullptr), json::object(), json("x")})
    EXPECT_EQ(settings_summary(v), json::object()) << v;
  EXPECT_EQ(settings_summary(json{{"max_steps", 5}, {"other", 1}}), json({{"max_steps", 5}}));
}

}  // namespace
}  // namespace velk::settings
