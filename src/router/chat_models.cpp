// The models the user can pick for a chat or a code session.
#include "router/router.hpp"

#include "helpers/unicode.hpp"
#include "llm_client/catalogue.hpp"
#include "llm_client/hosted_plan.hpp"
#include "llm_client/model_ids.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/providers.hpp"
#include "llm_client/task_scope.hpp"
#include "llm_client/texts.hpp"
#include "router/candidates.hpp"
#include "router/environment.hpp"

#include <algorithm>
#include <cmath>
#include "router/catalogue_rules.hpp"

namespace velk::router {

namespace {

// JSON has no NaN or infinity, so a price without a finite value is sent as null.
nlohmann::ordered_json number_or_null(double v) {
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

// The tier is 0 for automatic entries, 1 for the local model, 2 for free, 3 for paid and 4 for
// mesh offers. Local, free and paid ids repeat it as their prefix, but mesh ids begin with
// "3:mesh:".
nlohmann::ordered_json entry(std::string id, std::string label, int tier) {
  nlohmann::ordered_json e;
  e["id"] = std::move(id);
  e["label"] = std::move(label);
  e["tier"] = tier;
  return e;
}

}  // namespace

// Builds the menu in a fixed order: automatic entries, local model, free models, mesh offers, paid
// models. The "source" field tells where the last part came from: "local", "own" for the user's
// keys or "velk" for the hosted plan.
nlohmann::ordered_json chat_model_choices(const ModelClient& client, bool coding) {
  ModelConfig config = client.config();
  // The menu never waits for the local server: it shows what is known and reloads on news.
  TierAvailability a = availability(client, config, LocalCheck::known);
  nlohmann::ordered_json models = nlohmann::ordered_json::array();
  // The empty id stands for the automatic choice.
  models.push_back(entry("",
                         coding ? llm_client::three_language_text("Automatic (best coding model)",
                                                                  "Automatisch (bestes Coding-Modell)",
                                                                  "Automático (mejor modelo de código)")
                                : llm_client::three_language_text("Automatic (fitting model)",
                                                                  "Automatisch (passendes Modell)",
                                                                  "Automático (modelo adecuado)"),
                         0));
  if (!coding)
    models.push_back(entry("fast",
                           llm_client::three_language_text("Automatic (fast)", "Automatisch (schnell)",
                                                           "Automático (rápido)"),
                           0));
  if (a.local && !config.local_model.empty()) models.push_back(entry("1:" + config.local_model, config.local_model, 1));
  nlohmann::ordered_json out;
  // Local routing returns before the free, mesh and paid sections, so none of their models are
  // listed.
  if (config.routing_mode == "local") {
    out["models"] = std::move(models);
    out["routing"] = config.routing_mode;
    out["paid"] = false;
    out["source"] = "local";
    return out;
  }
  auto plan = llm_client::hosted::active_plan();
  std::string cls = coding ? "code" : "general";
  if (a.free) {
    std::vector<llm_client::FreeModel> free;
    {
      // The use is changed on a copy of the task values that applies only inside this block.
      // free_models thus sees chat or code, and the mesh section further down reads the caller's
      // own values.
      llm_client::TaskValues values = llm_client::task_values();
      values.use = coding ? "code" : "chat";
      llm_client::TaskScope scope(std::move(values));
      free = proxy::free_models(client);
    }
    // A free model from a provider the plan covers stays only if the plan admits it for this use;
    // models from other providers are left alone.
    if (plan) {
      std::erase_if(free, [&](const llm_client::FreeModel& m) {
        return std::find(plan->providers.begin(), plan->providers.end(), m.provider) != plan->providers.end() &&
               !llm_client::hosted::plan_has_model(m.id, coding);
      });
    }
    // The pairs point into free, which must not change until the entries below are built.
    std::vector<std::pair<std::int64_t, const llm_client::FreeModel*>> scored;
    for (const auto& m : free) scored.emplace_back(providers::candidate_score(m, cls, 1000), &m);
    // Highest score first; the stable sort keeps equal scores in catalogue order.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    std::size_t keep = plan ? 40 : 14;
    for (std::size_t i = 0; i < scored.size() && i < keep; ++i) {
      auto e = entry("2:" + scored[i].second->id, scored[i].second->name, 2);
      e["context"] = scored[i].second->context_length;
      models.push_back(std::move(e));
    }
  }
  const Environment& env = environment();
  // A private task gets no mesh offers, even while the mesh is running and enabled.
  if (env.mesh_running() && !llm_client::task_values().private_task && env.mesh_enabled()) {
    auto offers = env.mesh_priced_models();
    if (coding) std::erase_if(offers, [](const SharedModel& m) { return !m.code; });
    std::stable_sort(offers.begin(), offers.end(), [](const SharedModel& x, const SharedModel& y) {
      if (x.strength != y.strength) return x.strength > y.strength;
      return x.name < y.name;
    });
    for (const auto& o : offers) {
      auto e = entry("3:mesh:" + o.id, o.name, 4);
      e["context"] = o.context;
      // Mesh prices are divided by a million, so 2,500,000 is shown as 2.5. Mesh and plan entries
      // carry tokens_in and tokens_out, whereas models on the user's own keys carry price_in and
      // price_out.
      e["tokens_in"] = number_or_null(static_cast<double>(o.price_in) / 1'000'000.0);
      e["tokens_out"] = number_or_null(static_cast<double>(o.price_out) / 1'000'000.0);
      models.push_back(std::move(e));
    }
  }
  // Called for its effect on the client's state; the paid list is read from there next.
  proxy::openrouter_models(client, false);
  std::vector<llm_client::PaidModel> catalogue;
  {
    // The list is copied under the lock, so merging, filtering and sorting work on a private copy
    // without holding it.
    std::lock_guard lock(client.state().catalogue_mutex);
    catalogue = client.state().catalogue.openrouter_paid;
  }
  std::string source;
  if (!plan) {
    // The paid provider's models as the AI tab lists them: OpenRouter's and the provider's own
    // list, read with the user's key, merged.
    if (auto key = config.api_keys.find(config.paid_provider);
        key != config.api_keys.end() && !helpers::trim(key->second).empty() && provider_model_prefix(config.paid_provider)) {
      // On a duplicate id the entry already in the list wins, so OpenRouter's name and prices are
      // kept.
      for (auto& m : proxy::paid_model_list(client, config.paid_provider))
        if (std::none_of(catalogue.begin(), catalogue.end(), [&](const auto& c) { return c.id == m.id; }))
          catalogue.push_back(std::move(m));
    }
    // These pointers refer to catalogue's elements, so they may be collected only after the merge:
    // a later push_back could move the elements.
    std::vector<const llm_client::PaidModel*> kept;
    for (const auto& m : catalogue)
      if (router::is_paid_chat_candidate(
              m,
              [&](std::string_view) { return has_provider_for_model(config, m); }))
        kept.push_back(&m);
    // Cheapest output price first, then by name. The filter has already dropped NaN prices, which
    // would break the ordering this sort needs.
    std::stable_sort(kept.begin(), kept.end(), [](const auto* x, const auto* y) {
      if (x->completion_usd_per_m != y->completion_usd_per_m) return x->completion_usd_per_m < y->completion_usd_per_m;
      return x->name < y->name;
    });
    for (const auto* m : kept) {
      auto e = entry("3:" + m->id, m->name, 3);
      e["context"] = m->context_length;
      e["price_in"] = number_or_null(m->prompt_usd_per_m);
      e["price_out"] = number_or_null(m->completion_usd_per_m);
      // What the spend counts with for a model no price list names, never shown as its price.
      if (m->price_assumed) e["price_assumed"] = true;
      models.push_back(std::move(e));
    }
    source = "own";
  } else {
    // Plan models keep the plan's order and skip the price and word filter, so one without a
    // catalogue entry is still offered.
    for (const auto& id : plan->model_ids) {
      if (!llm_client::hosted::plan_has_model(id, coding)) continue;
      auto found = std::find_if(catalogue.begin(), catalogue.end(), [&](const auto& m) { return m.id == id; });
      // Without a catalogue entry the label is the part after the last slash: "vendor/model-x"
      // becomes "model-x", and an id without a slash is used whole.
      std::string label = found != catalogue.end() ? found->name : id.substr(id.rfind('/') == std::string::npos ? 0 : id.rfind('/') + 1);
      auto e = entry("3:" + id, label, 3);
      // Converts dollar prices into plan tokens: at 1,000 tokens per dollar, an output price of 8
      // gives a tokens_out of 8,000. If the rate or the output price is missing, the entry appears
      // without both fields.
      if (found != catalogue.end() && plan->tokens_per_usd > 0 && found->completion_usd_per_m > 0) {
        e["tokens_in"] = number_or_null(plan->tokens_per_usd * found->prompt_usd_per_m);
        e["tokens_out"] = number_or_null(found->completion_usd_per_m * plan->tokens_per_usd);
      }
      models.push_back(std::move(e));
    }
    source = "velk";
  }
  out["models"] = std::move(models);
  out["routing"] = config.routing_mode;
  // Availability of the paid tier is only reported here; it does not decide whether paid models
  // are listed.
  out["paid"] = a.paid;
  out["source"] = source;
  return out;
}

}  // namespace velk::router
