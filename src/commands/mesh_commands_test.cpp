/*
 * Checks the mesh commands' pure parts with hand-made data: matching the catalogue against local
 * names, the shape of price and purchase records, and the translated texts. No dispatcher, node or
 * server is started, so the handlers themselves are not exercised here.
 */
#include "commands/mesh_commands.hpp"

#include <gtest/gtest.h>

#include "mesh/node/node.hpp"
#include "mesh/sharded/sharded.hpp"

namespace velk::commands {
namespace {

using json = nlohmann::json;

// Sets only the name and leaves the other fields at their defaults, since the matching reads
// nothing else.
std::vector<ollama::LocalModel> local_named(std::vector<std::string> names) {
  std::vector<ollama::LocalModel> out;
  for (auto& name : names) out.push_back(ollama::LocalModel{.name = std::move(name)});
  return out;
}

// One catalogue serves all cases. It mixes usable ids with entries that must be skipped without an
// error: one without an id, one that is no object, one with a numeric id. The second "qwen3:8b"
// shows that a repeat is dropped, as each expected list names it at most once.
TEST(MeshInstalled, CatalogueModelsMatchLocalNamesTheWayTheLocalServerDoes) {
  const std::string parted = "hf.co/owner/Tiny-Model:Q4_K_M";
  const json catalogue = {{"models",
                           {{{"id", "qwen3:8b"}},
                            {{"id", "gemma3"}},
                            {{"id", parted}},
                            {{"id", "absent:1b"}},
                            {{"name", "no id"}},
                            "not an object",
                            {{"id", 7}},
                            {{"id", "qwen3:8b"}}}}};
  struct Case {
    const char* name;
    std::vector<std::string> local;
    std::vector<std::string> ids;
  };
  // "gemma3" carries no tag and so stands for "gemma3:latest": it matches a local "gemma3:latest"
  // or "Gemma3", but not "gemma3:2b". Expected ids are spelled as in the catalogue, never as the
  // local server spells them.
  const std::vector<Case> cases = {
      {"exact names", {"qwen3:8b", "gemma3:latest"}, {"qwen3:8b", "gemma3"}},
      {"case, blanks and the implied tag", {"  QWEN3:8B ", "Gemma3"}, {"qwen3:8b", "gemma3"}},
      {"a downloaded model under its local name", {mesh::sharded::part_name(parted)}, {parted}},
      {"a blank name matches nothing", {"   ", ""}, {}},
      {"another tag is another model", {"qwen3:4b", "gemma3:2b"}, {}},
      {"nothing installed", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(installed_catalogue_ids(catalogue, local_named(c.local)), c.ids);
  }
  // Catalogues of the wrong shape count as empty. The local list does hold a model that would
  // match, so the empty result can only come from the catalogue.
  for (const json& odd : {json(nullptr), json::array(), json{{"models", "x"}}, json::object()})
    EXPECT_TRUE(installed_catalogue_ids(odd, local_named({"qwen3:8b"})).empty()) << odd.dump();
}

TEST(MeshStatus, PriceRecordsKeepTheWindowsKeysInOrder) {
  // The fields are given in a different order from the expected one, and json sorts them anyway,
  // so the order checked below can only come from mesh_price_record. The "extra" field shows that
  // unknown keys are not passed on.
  const json model = {{"verified", 1}, {"license_note", "Apache-2.0"}, {"id", "m1"}, {"name", "Model One"},
                       {"strength", 7},  {"vision", true},               {"code", false}, {"context", 32768},
                       {"price_in", 10}, {"price_out", 30},              {"rate_eur", 0.5}, {"providers", 4},
                       {"free", 2},      {"extra", "dropped"}};
  const auto record = mesh_price_record(model);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "strength", "vision", "code", "context", "price_in", "price_out",
                                            "rate_eur", "providers", "free", "verified", "license_note"}));
  EXPECT_EQ(record["rate_eur"], 0.5);
  EXPECT_EQ(record["price_out"], 30);
  EXPECT_EQ(record["license_note"], "Apache-2.0");

  // "yes" and "10" look convertible but have the wrong type, so they must fall back to false and
  // 0. All 13 keys are still present although only three were given.
  const auto sparse = mesh_price_record({{"id", "m2"}, {"vision", "yes"}, {"price_in", "10"}});
  EXPECT_EQ(sparse["name"], "");
  EXPECT_EQ(sparse["vision"], false);
  EXPECT_EQ(sparse["price_in"], 0);
  EXPECT_EQ(sparse.size(), 13u);
}

TEST(MeshStatus, PurchasesKeepTheirOrderWithTheCostInEuros) {
  // The later purchase comes first, so an unwanted sort by time would show. The second cost, 7
  // millionths of a euro, would vanish under whole-number division or rounding to cents.
  const std::vector<mesh::BuyerPurchase> bought = {
      {"qwen3:8b", std::string(64, 'a'), 2'500'000, 120, 40, 1'700'000'100},
      {"gemma3", std::string(64, 'b'), 7, 0, 1, 1'700'000'000},
  };
  const auto records = mesh_purchase_records(bought);
  ASSERT_EQ(records.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : records[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "host", "cost", "prompt", "answer", "at"}));
  EXPECT_EQ(records[0]["model"], "qwen3:8b");
  EXPECT_EQ(records[0]["host"], std::string(64, 'a'));
  EXPECT_DOUBLE_EQ(records[0]["cost"].get<double>(), 2.5);
  EXPECT_EQ(records[0]["prompt"], 120);
  EXPECT_EQ(records[0]["answer"], 40);
  EXPECT_EQ(records[0]["at"], 1'700'000'100);
  EXPECT_EQ(records[1]["model"], "gemma3");
  EXPECT_DOUBLE_EQ(records[1]["cost"].get<double>(), 0.000007);
  EXPECT_TRUE(mesh_purchase_records({}).empty());
}

// French and Chinese stand for the languages without a translation of their own and must give the
// English sentences.
TEST(MeshDownloadTexts, FollowTheUsersLanguageWithEnglishForTheRest) {
  using i18n::Lang;
  struct Case {
    Lang lang;
    std::string sign_in, still, not_released;
  };
  const std::vector<Case> cases = {
      {Lang::de, "Melde dich zuerst unter VELK Cloud an.", "m:1 wird gerade noch geladen.",
       "Dieses Modell ist für Poolnet nicht freigegeben."},
      {Lang::es, "Inicia sesión primero en VELK Cloud.", "m:1 todavía se está descargando.",
       "Este modelo no está liberado para Poolnet."},
      {Lang::en, "Sign in under VELK Cloud first.", "m:1 is still downloading.", "This model is not released for Poolnet."},
      {Lang::fr, "Sign in under VELK Cloud first.", "m:1 is still downloading.", "This model is not released for Poolnet."},
      {Lang::zh, "Sign in under VELK Cloud first.", "m:1 is still downloading.", "This model is not released for Poolnet."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(i18n::code(c.lang)));
    EXPECT_EQ(mesh_sign_in_text(c.lang), c.sign_in);
    EXPECT_EQ(mesh_still_downloading_text(c.lang, "m:1"), c.still);
    EXPECT_EQ(mesh_not_released_text(c.lang), c.not_released);
    // Only checked for not being empty, so its wording can change without touching this test.
    EXPECT_FALSE(mesh_host_not_started_text(c.lang).empty());
  }
}

}  // namespace
}  // namespace velk::commands
