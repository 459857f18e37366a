/*
 * Answers the window's mesh commands by joining three sources: the local node in the application
 * state, the cloud reached through the signed-in access, and the local model server. Handlers hold
 * no state of their own; everything comes in through CommandContext, so a command works with
 * whatever node and sign-in exist at that moment. The status degrades to empty values when node or
 * sign-in is absent, while the cloud queries and the download turn the same absence into an error.
 * The record builders and the catalogue matching are pure functions outside the anonymous
 * namespace, which lets tests call them without a node.
 */
#include "commands/mesh_commands.hpp"

#include <chrono>
#include <set>

#include "cloud_link/link.hpp"
#include "core/app_state.hpp"
#include "core/client_config.hpp"
#include "core/dispatcher.hpp"
#include "core/mesh_wiring.hpp"
#include "mesh/node/leave.hpp"
#include "mesh/node/node.hpp"
#include "mesh/setup/setup.hpp"
#include "mesh/sharded/sharded.hpp"
#include "ollama/server.hpp"
#include "vault/vault.hpp"

namespace velk::commands {
namespace {

using core::Answer;
using core::Args;
using core::CommandContext;
using core::Value;

// Goes through text from nlohmann::json to the ordered Value. nlohmann::json keeps object keys
// sorted, so a converted object arrives in alphabetical order; records with a fixed key order are
// therefore built key by key instead.
Value value_of(const nlohmann::json& j) { return Value::parse(j.dump()); }

// An empty result is what the callers treat as not signed in. It arises both when the state has no
// cloud and when the environment built from it yields no access.
std::optional<mesh::CloudAccess> access_of(CommandContext& ctx) {
  if (!ctx.state.cloud) return std::nullopt;
  return core::mesh_env(ctx.state.cloud, ctx.state.vault)->cloud_access();
}

Value host_section(const mesh::HostView& h) {
  Value host = Value::object();
  host["offering"] = h.offering;
  host["reason"] = h.reason;
  host["detail"] = h.detail;
  host["models"] = h.models;
  host["chats"] = h.chats;
  host["answers"] = h.answers;
  host["earned"] = h.earned;
  host["pending_receipts"] = h.pending_receipts;
  host["download"] = h.download;
  host["download_pct"] = h.download_pct;
  return host;
}

}  // namespace

// contains() is false for anything but an object, so even a non-object entry gives a full record
// of defaults. Each type check also has to come before the get, which would throw on a mismatch:
// "price_in": "10" becomes 0, not 10.
Value mesh_price_record(const nlohmann::json& m) {
  auto text = [&](const char* key) { return m.contains(key) && m[key].is_string() ? m[key].get<std::string>() : ""; };
  // Hands the number on as JSON rather than as a double, so an integer such as 32768 stays an
  // integer in the record. Only rate_eur is forced to double.
  auto number = [&](const char* key) -> nlohmann::json {
    return m.contains(key) && m[key].is_number() ? m[key] : nlohmann::json(0);
  };
  auto flag = [&](const char* key) { return m.contains(key) && m[key].is_boolean() && m[key].get<bool>(); };
  Value out = Value::object();
  out["id"] = text("id");
  out["name"] = text("name");
  out["strength"] = value_of(number("strength"));
  out["vision"] = flag("vision");
  out["code"] = flag("code");
  out["context"] = value_of(number("context"));
  out["price_in"] = value_of(number("price_in"));
  out["price_out"] = value_of(number("price_out"));
  out["rate_eur"] = m.contains("rate_eur") && m["rate_eur"].is_number() ? m["rate_eur"].get<double>() : 0.0;
  out["providers"] = value_of(number("providers"));
  out["free"] = value_of(number("free"));
  out["verified"] = value_of(number("verified"));
  out["license_note"] = text("license_note");
  return out;
}

// Costs are counted in whole millionths of a euro and divided only here, for display: 2'500'000
// becomes 2.5 and 7 becomes 0.000007.
Value mesh_purchase_records(const std::vector<mesh::BuyerPurchase>& purchases) {
  Value out = Value::array();
  for (const auto& p : purchases) {
    Value record = Value::object();
    record["model"] = p.model;
    record["host"] = p.host;
    record["cost"] = static_cast<double>(p.cost) / 1'000'000.0;
    record["prompt"] = p.prompt;
    record["answer"] = p.answer;
    record["at"] = p.at;
    out.push_back(std::move(record));
  }
  return out;
}

namespace {

Answer mesh_status(CommandContext& ctx) {
  const auto& node = ctx.state.mesh;
  // Without a node a default HostView fills the section, so the window finds the same keys under
  // "host" in both cases.
  const mesh::HostView host = node ? mesh::host_view(*node) : mesh::HostView{};
  Value status = Value::object();
  status["host"] = host_section(host);
  status["id"] = node ? node->node_id : "";
  Value models = Value::array();
  // Stays null when nobody is signed in or the token request fails; neither makes the whole status
  // fail.
  Value tokens = nullptr;
  const bool signed_in = access_of(ctx).has_value();
  if (auto access = access_of(ctx)) {
    // Prices need both the sign-in and a node. With either missing, "models" is still sent, as an
    // empty array.
    if (node)
      for (const auto& m : mesh::prices(*node)) models.push_back(mesh_price_record(m));
    if (auto answer = mesh::cloud_get_json(*access, "/api/tokens?limit=0")) tokens = value_of(*answer);
  }
  status["models"] = std::move(models);
  status["purchases"] = node ? mesh_purchase_records(node->buyer.recent_purchases()) : Value::array();
  status["signed_in"] = signed_in;
  // Same unit as the purchase costs, millionths of a euro, so both figures can be compared in the
  // window.
  status["spent"] = node ? static_cast<double>(node->buyer.spent.load()) / 1'000'000.0 : 0.0;
  status["tokens"] = std::move(tokens);
  return status;
}

// Passes the cloud's JSON on without checking its shape. Unlike the status, a missing sign-in is
// an error here, because there is no partial answer to give.
Answer cloud_get(CommandContext& ctx, std::string_view path) {
  auto access = access_of(ctx);
  if (!access) return std::unexpected(std::string("not signed in"));
  auto answer = mesh::cloud_get_json(*access, path);
  if (!answer) return std::unexpected(answer.error());
  return value_of(*answer);
}

// Reads the settings on each call, so a changed server address applies from the next command on.
std::string local_base(CommandContext& ctx) {
  return core::normalize_ollama_base_url(vault::read_settings(ctx.state.vault).ollama_base_url);
}

// No sign-in and a local server that is not ready both count as "nothing installed" and give an
// empty list. Once those two hold, a failing catalogue or model list is reported as an error, so
// the window can tell it from an empty result.
Answer mesh_installed(CommandContext& ctx) {
  auto access = access_of(ctx);
  if (!access) return Value::array();
  const std::string base = local_base(ctx);
  if (!ollama::ensure_ready(ctx.state.local_models.models)) return Value::array();
  auto catalogue = mesh::cloud_get_json(*access, "/api/mesh/models");
  if (!catalogue) return std::unexpected(catalogue.error());
  auto local = ollama::list_models(base, std::chrono::seconds{5}, ctx.stop);
  if (!local) return std::unexpected(local.error());
  return Value(installed_catalogue_ids(*catalogue, *local));
}

// The checks that need no catalogue run first, so a refusal for sign-in, node, server or a running
// download costs no catalogue request. The id must then be found in the catalogue, and the whole
// entry, not just the id, goes to the host's preparation.
Answer mesh_download(CommandContext& ctx, const std::string& id) {
  const i18n::Lang lang = i18n::current_language();
  auto access = access_of(ctx);
  if (!access) return std::unexpected(mesh_sign_in_text(lang));
  if (!ctx.state.mesh) return std::unexpected(mesh_host_not_started_text(lang));
  const std::string base = local_base(ctx);
  if (auto ready = ollama::ensure_ready(ctx.state.local_models.models); !ready) return std::unexpected(ready.error());
  // One preparation at a time: the refusal names the model already in progress, which may differ
  // from the requested id.
  if (auto running = mesh::preparing(*ctx.state.mesh)) return std::unexpected(mesh_still_downloading_text(lang, running->model));
  auto catalogue = mesh::cloud_get_json(*access, "/api/mesh/models");
  if (!catalogue) return std::unexpected(catalogue.error());
  std::optional<nlohmann::json> found;
  if (catalogue->is_object() && catalogue->contains("models") && (*catalogue)["models"].is_array())
    for (const auto& entry : (*catalogue)["models"])
      if (entry.is_object() && entry.contains("id") && entry["id"].is_string() && entry["id"].get<std::string>() == id) {
        found = entry;
        break;
      }
  // Being listed is not enough: the entry must also convert to a model entry. An unknown id and an
  // unusable entry give the same text.
  if (!found || !mesh::model_entry_from_value(*found))
    return std::unexpected(mesh_not_released_text(lang));
  auto l = mesh::links(*ctx.state.mesh);
  // The host's preparation is bound with the host's work; before that nothing can be fetched.
  if (!l->prepare) return std::unexpected(mesh_host_not_started_text(lang));
  if (auto started = l->prepare(base, id, *found); !started) return std::unexpected(started.error());
  return Value();
}

// Leaving without a node succeeds and does nothing. Otherwise the environment the buyer already
// holds is preferred, and one is built from the state only if the buyer has none.
Answer mesh_leave(CommandContext& ctx) {
  if (!ctx.state.mesh) return Value();
  auto env = ctx.state.mesh->buyer.app();
  if (!env) env = core::mesh_env(ctx.state.cloud, ctx.state.vault);
  mesh::host_leave(*ctx.state.mesh, *env);
  return Value();
}

std::string by_language(i18n::Lang lang, std::string_view de, std::string_view es, std::string_view en) {
  if (lang == i18n::Lang::de) return std::string(de);
  if (lang == i18n::Lang::es) return std::string(es);
  return std::string(en);
}

}  // namespace

std::vector<std::string> installed_catalogue_ids(const nlohmann::json& catalogue,
                                                 const std::vector<ollama::LocalModel>& local) {
  std::vector<std::string> ids;
  if (!catalogue.is_object() || !catalogue.contains("models") || !catalogue["models"].is_array()) return ids;
  std::set<std::string> seen;
  for (const auto& entry : catalogue["models"]) {
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) continue;
    const std::string id = entry["id"];
    const std::string installed_as = mesh::sharded::part_name(id);
    bool present = false;
    // An id can be installed under its own name or under the name part_name derives from it, so
    // each local model is compared with both.
    for (const auto& model : local)
      if (ollama::same_model(model.name, id) || ollama::same_model(model.name, installed_as)) {
        present = true;
        break;
      }
    // The id enters the set only when a local model matched, and insert reports false for a
    // repeat. A catalogue listing "qwen3:8b" twice thus yields it once, at its first position.
    if (present && seen.insert(id).second) ids.push_back(id);
  }
  return ids;
}

std::string mesh_sign_in_text(i18n::Lang lang) {
  return by_language(lang, "Melde dich zuerst unter VELK Cloud an.", "Inicia sesión primero en VELK Cloud.",
                     "Sign in under VELK Cloud first.");
}

// The model name opens the sentence in all three languages, so it can be put in front of a
// translated remainder.
std::string mesh_still_downloading_text(i18n::Lang lang, std::string_view model) {
  return std::string(model) + by_language(lang, " wird gerade noch geladen.", " todavía se está descargando.",
                                          " is still downloading.");
}

std::string mesh_not_released_text(i18n::Lang lang) {
  return by_language(lang, "Dieses Modell ist für Poolnet nicht freigegeben.",
                     "Este modelo no está liberado para Poolnet.", "This model is not released for Poolnet.");
}

std::string mesh_host_not_started_text(i18n::Lang lang) {
  return by_language(lang, "Das Teilen über Poolnet ist noch nicht gestartet.",
                     "El uso compartido en Poolnet aún no se ha iniciado.", "Sharing on Poolnet has not started yet.");
}

void register_mesh_commands(core::Dispatcher& d) {
  d.register_handler("mesh_status", [](const Args&, CommandContext& ctx) -> Answer { return mesh_status(ctx); });
  d.register_handler("mesh_host_stats",
                     [](const Args&, CommandContext& ctx) -> Answer { return cloud_get(ctx, "/api/mesh/host-stats"); });
  d.register_handler("mesh_forecast",
                     [](const Args&, CommandContext& ctx) -> Answer { return cloud_get(ctx, "/api/mesh/forecast"); });
  d.register_handler("mesh_installed", [](const Args&, CommandContext& ctx) -> Answer { return mesh_installed(ctx); });
  // The id is read before any other check, so a missing or mistyped argument is reported even to a
  // user who is not signed in.
  d.register_handler("mesh_download", [](const Args& args, CommandContext& ctx) -> Answer {
    auto id = args.get<std::string>("id");
    if (!id) return std::unexpected(id.error());
    return mesh_download(ctx, *id);
  });
  d.register_handler("mesh_leave", [](const Args&, CommandContext& ctx) -> Answer { return mesh_leave(ctx); });
}

}  // namespace velk::commands
