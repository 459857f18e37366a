// The paid route: a call to a provider with the user's own key, held to the monthly and daily
// budgets, counted against the rate limits, priced and recorded in the spend record.
#include "events/events.hpp"
#include "llm_client/anthropic.hpp"
#include "llm_client/chat_request.hpp"
#include "llm_client/complete.hpp"
#include "llm_client/endpoints.hpp"
#include "llm_client/errors.hpp"
#include "llm_client/model_ids.hpp"
#include "llm_client/rate_gate.hpp"
#include "llm_client/spend_status.hpp"
#include "llm_client/task_scope.hpp"
#include "llm_client/texts.hpp"
#include "util/log.hpp"

#include <cmath>

namespace velk::llm_client {

namespace {

LlmError with_model(LlmError e, const std::string& model) {
  e.model = model;
  return e;
}

// Prices in USD per million tokens: in for the prompt, out for the completion.
struct ModelPrices {
  double in = 0, out = 0;
  bool assumed = false;  // the provider's defaults: no price list names the model
};

// The prices of a model: the catalogue's, else the provider's defaults.
ModelPrices model_prices(const ModelClient& client, const ModelConfig& config, const std::string& model) {
  // The price is copied out under catalogue_mutex and the lock ends before complete_paid takes
  // spend_mutex, so this route never holds both at once.
  std::optional<std::pair<double, double>> price;
  {
    std::lock_guard lock(client.state().catalogue_mutex);
    price = router::lookup_model_price(client.state().catalogue.openrouter_paid, model);
  }
  if (price) return {price->first, price->second, false};
  auto [in, out] = router::default_paid_prices(config.paid_provider);
  return {in, out, true};
}

// What a call may cost at most by its estimate, reserved against the budgets while it runs.
class BudgetReservation {
 public:
  // Only remembers the amount. The caller adds it to spend_reserved itself, since it already holds
  // spend_mutex there and locking it here would take it twice on one thread.
  BudgetReservation(const ModelClient& client, double amount) : client_(client), amount_(amount) {}
  ~BudgetReservation() {
    std::lock_guard lock(client_.state().spend_mutex);
    // Clamped at zero: rounding in sums of doubles could leave a tiny negative rest, which would
    // widen the budget for later calls.
    client_.state().spend_reserved = std::max(0.0, client_.state().spend_reserved - amount_);
  }
  // A copy would give the same amount back twice.
  BudgetReservation(const BudgetReservation&) = delete;
  BudgetReservation& operator=(const BudgetReservation&) = delete;

 private:
  const ModelClient& client_;
  double amount_;
};

}  // namespace

// Every refusal up to the rate gate returns before a provider is contacted. A call that gets
// through holds its reservation until its real cost is booked; any earlier return releases it
// through the destructor.
std::expected<Completion, LlmError> complete_paid(const ModelClient& client, const ModelConfig& config,
                                                  const ChatCompletionRequest& request, const std::string& call_model) {
  std::string model = call_model.empty() ? config.paid_model : call_model;
  // A private project's text goes only to the paid models its list releases.
  if (auto refused = private_route_refusal(config, 3, model)) return std::unexpected(*refused);
  if (model.empty() || !config.paid_enabled)
    return std::unexpected(simple_error("PAID_NOT_CONFIGURED", text("paid_not_configured")));
  auto key = router::route_api_key(config);
  if (!key)
    return std::unexpected(with_model(simple_error("PAID_NOT_CONFIGURED", textf("paid_no_key", {config.paid_provider})), model));

  std::uint64_t estimate = call_token_estimate(request);
  const ModelPrices prices = model_prices(client, config, model);
  const double in_price = prices.in, out_price = prices.out;
  // Without max_tokens the allowance is 2000; 500 stays 500 and 8000 is cut to 2000. At 75 USD per
  // million completion tokens, 2000 tokens reserve 0.15 USD. The rest of the estimate is priced as
  // prompt; that subtraction is unsigned and relies on the estimate counting the allowance too.
  std::uint64_t completion_allowance = request.max_tokens ? std::min<std::uint64_t>(*request.max_tokens, 2000) : 2000;
  double reserve = (static_cast<double>(estimate - completion_allowance) * in_price +
                    static_cast<double>(completion_allowance) * out_price) / 1'000'000;
  // A NaN held in spend_reserved would make both budget comparisons false for other calls, and
  // infinity would refuse every call that has a budget.
  if (!std::isfinite(reserve) || reserve < 0) reserve = 0;
  // Declared outside the locked block because its destructor takes spend_mutex, and because it has
  // to outlive the request.
  std::optional<BudgetReservation> reservation;
  {
    // The check and the reservation are one step: calls started together see each other.
    auto& st = client.state();
    std::lock_guard lock(st.spend_mutex);
    roll_paid_spend(st.spend);
    const double reserved = st.spend_reserved;
    // A budget of 0 means no limit. The call's own reserve is left out of the comparison: with
    // 9.99 of 10 USD spent it still runs and may overshoot, while the calls after it are refused.
    if (config.paid_budget_usd > 0 && st.spend.spent_usd + reserved >= config.paid_budget_usd)
      return std::unexpected(
          with_model(simple_error("BUDGET_EXCEEDED", router::budget_exceeded_text(st.spend.spent_usd, config.paid_budget_usd,
                                                                                   false, reserved)),
                     model));
    // Checked second, so when both budgets are used up the message names the monthly one.
    if (config.paid_daily_budget_usd > 0 && st.spend.day_spent_usd + reserved >= config.paid_daily_budget_usd)
      return std::unexpected(with_model(
          simple_error("BUDGET_EXCEEDED", router::budget_exceeded_text(st.spend.day_spent_usd,
                                                                       config.paid_daily_budget_usd, true, reserved)),
          model));
    st.spend_reserved += reserve;
    reservation.emplace(client, reserve);
  }

  std::vector<LimitKey> keys = {paid_model_window(config, model)};
  // Comes after the budget check, so a call refused for its budget leaves no trace in the rate
  // counters.
  auto stamp = router::rate_limit_gate(client, keys, model, "DAILY_LIMIT", model, estimate, 20);
  if (!stamp) return std::unexpected(stamp.error());

  const std::string& provider = config.paid_provider;
  std::string native = router::native_model_id(provider, model);
  announce_model(model);
  std::expected<Answer, LlmError> result;
  if (provider == "xai" || provider == "openai" || provider == "gemini") {
    // Fixed addresses: neither the environment nor the hosted plan moves them on this route.
    result = chat_completions_request(*key, providers::builtin_chat_url(provider), native, client, request);
  } else if (provider == "mistral" || provider == "cerebras") {
    // With a hosted plan active this address can be the plan's, and the request then carries the
    // plan's token instead of the user's key.
    result = chat_completions_request(*key, providers::chat_url(provider), native, client, request);
  } else if (provider == "anthropic") {
    result = anthropic_messages_request(*key, native, client, request);
  } else {
    // Every provider not named above lands here, with the full prefixed model id instead of the
    // native one.
    result = openrouter_request(*key, model, client, request);
  }
  // Recorded before the error return, so failed requests reach the rate counters as well.
  router::record_call_outcome(client, keys, *stamp, estimate, result);
  if (!result) return std::unexpected(result.error());

  const Usage& usage = result->first;
  double cost = 0;
  // The provider's own figure wins. Otherwise tokens are priced: 1000 prompt and 500 completion
  // tokens at 15 and 75 USD give 0.0525 USD.
  if (usage.cost) {
    cost = *usage.cost;
  } else {
    cost = (static_cast<double>(usage.prompt_tokens) * in_price + static_cast<double>(usage.completion_tokens) * out_price) /
           1'000'000;
  }
  // A negative or non-finite cost is booked as 0; the call and its tokens are still recorded.
  double charged = std::isfinite(cost) && cost > 0 ? cost : 0.0;
  {
    auto& st = client.state();
    std::lock_guard lock(st.spend_mutex);
    record_paid_call(st.spend, charged, usage.prompt_tokens, usage.completion_tokens);
  }
  // Released only after the charge is booked, so parallel calls briefly see both amounts but never
  // neither. It has to stay outside the block above, which holds the mutex the destructor needs.
  reservation.reset();
  router::SpendStatus status = router::spend_status(client);
  util::logf("PAID", "+{:.5f} USD → {:.4f} USD im Monat {}", charged, status.spent_usd, status.month);
  events::emit("llm-event", nlohmann::json{{"kind", "spend"}, {"spend", router::spend_status_to_json(status)}});
  client.set_last_free_model(model);

  Completion c;
  c.text = result->second;
  c.tail = result->tail;
  c.model = model;
  c.cost_usd = charged;
  // Marked as assumed only if something was charged, the provider gave no cost and the prices were
  // defaults.
  c.cost_assumed = charged > 0 && !usage.cost && prices.assumed;
  c.prompt_tokens = usage.reported ? usage.prompt_tokens
                                   : usage.prompt_tokens + usage.cached_tokens + usage.cache_write_tokens;
  c.cached_tokens = usage.cached_tokens;
  return c;
}

}  // namespace velk::llm_client
