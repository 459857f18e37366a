/*
 * Reports the paid spending against its budget, as a record, as JSON and as a message for the
 * user. spend_status copies the counters from the client's shared state under its lock and works
 * out the rest from the copy, which spend_status_to_json then writes out. budget_exceeded_text
 * stands apart: it only words the amounts it is handed and does not check them against each other.
 */
#include "llm_client/spend_status.hpp"

#include "llm_client/texts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace velk::router {

SpendStatus spend_status(const llm_client::ModelClient& client) {
  double budget = client.config().paid_budget_usd;
  SpendStatus s;
  {
    auto& st = client.state();
    // Held over the roll and all the copies, so that month, amount and counts belong together. The
    // roll comes first, so the copies show the state it leaves.
    std::lock_guard lock(st.spend_mutex);
    llm_client::roll_paid_spend(st.spend);
    s.month = st.spend.month;
    s.spent_usd = st.spend.spent_usd;
    s.requests = st.spend.requests;
    s.prompt_tokens = st.spend.prompt_tokens;
    s.completion_tokens = st.spend.completion_tokens;
    if (st.spend.damaged_copy) s.damaged_file = st.spend.damaged_copy->string();
  }
  s.budget_usd = budget;
  // With a budget of 0 or less no remainder is set, which tells "no budget" from "nothing left".
  // Spending exactly the budget counts as exceeded; 12.50 spent of 10 leaves 0, not -2.50.
  if (budget > 0) {
    s.remaining_usd = std::max(budget - s.spent_usd, 0.0);
    s.exceeded = s.spent_usd >= budget;
  }
  return s;
}

nlohmann::ordered_json spend_status_to_json(const SpendStatus& s) {
  nlohmann::ordered_json j;
  j["month"] = s.month;
  j["spent_usd"] = s.spent_usd;
  j["budget_usd"] = s.budget_usd;
  // The key stays in the object as null without a budget, while `damaged_file` is left out when
  // unset.
  j["remaining_usd"] = s.remaining_usd ? nlohmann::ordered_json(*s.remaining_usd) : nlohmann::ordered_json(nullptr);
  j["exceeded"] = s.exceeded;
  j["requests"] = s.requests;
  j["prompt_tokens"] = s.prompt_tokens;
  j["completion_tokens"] = s.completion_tokens;
  if (s.damaged_file) j["damaged_file"] = *s.damaged_file;
  return j;
}

std::string budget_exceeded_text(double spent, double budget, bool daily, double reserved) {
  // A reservation that is zero, negative, NaN or infinite selects the wording without one.
  const bool held = std::isfinite(reserved) && reserved > 0;
  if (daily) {
    if (held) {
      // All three texts take spent, reserved, budget in this order, so a reworded sentence must
      // keep it or change its arguments too.
      return llm_client::three_language_text(
          fmt::format("Daily budget used up: {:.2f} USD spent today and {:.2f} USD reserved for calls under way, of {:.2f} "
                      "USD – paid models are paused until tomorrow.",
                      spent, reserved, budget),
          fmt::format("Tagesbudget aufgebraucht: heute {:.2f} USD ausgegeben und {:.2f} USD für laufende Anfragen "
                      "vorgemerkt, von {:.2f} USD – Bezahlmodelle pausieren bis morgen.",
                      spent, reserved, budget),
          fmt::format("Presupuesto diario agotado: hoy {:.2f} USD gastados y {:.2f} USD reservados para llamadas en "
                      "curso, de {:.2f} USD; los modelos de pago se pausan hasta mañana.",
                      spent, reserved, budget));
    }
    return llm_client::three_language_text(
        fmt::format("Daily budget used up: {:.2f} of {:.2f} USD spent today – paid models are paused until tomorrow.",
                    spent, budget),
        fmt::format("Tagesbudget aufgebraucht: heute {:.2f} von {:.2f} USD ausgegeben – Bezahlmodelle pausieren bis morgen.",
                    spent, budget),
        fmt::format("Presupuesto diario agotado: hoy {:.2f} de {:.2f} USD; los modelos de pago se pausan hasta mañana.",
                    spent, budget));
  }
  if (held) {
    // The amounts are formatted here because the text takes strings; their order must match the
    // placeholders of the named text.
    return llm_client::textf("budget_exceeded_reserved", {fmt::format("{:.2f}", spent), fmt::format("{:.2f}", reserved),
                                                          fmt::format("{:.2f}", budget)});
  }
  return llm_client::textf("budget_exceeded", {fmt::format("{:.2f}", spent), fmt::format("{:.2f}", budget)});
}

}  // namespace velk::router
