#pragma once
// Values that exist once per process: some built on first use (the local-sandbox flag, the
// desktop token), the others mirrors of settings that core::apply_settings writes and that other
// modules read without a lock.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "settings/ai_plan.hpp"

namespace velk::core {

// ---- built on first use ----------------------------------------------------------------------

// (VELK_SANDBOX=local, the sandbox on the host itself, is runtime::local_mode().)

// 24 random bytes as 48 lower-case hex digits; the same for the whole process.
const std::string& desktop_token();
// Lower-case hex of the bytes, two digits each.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// ---- mirrors of the settings (written by core::apply_settings) ---------------------------------

// A switch that starts "not yet set" and, once set, is never unset again.
enum class TriState : std::uint8_t { unset = 0, off = 1, on = 2 };

// `notifications`; on before the first application.
bool notifications_enabled();
// `crash_reports`; off before the first application.
bool crash_reports_enabled();
// `keep_awake`; on before the first application.
bool keep_awake_enabled();
// `allow_lan` and `confine_apps`; unset before the first application.
TriState lan_state();
TriState confinement_state();

// The writers return the value before the store, so each change is acted upon once.
void set_notifications_enabled(bool on);
void set_crash_reports_enabled(bool on);
bool swap_keep_awake(bool on);
// Records the hosted plan that the settings just applied take model access from (none: the
// user's own keys) and says whether it differs from the one the previous application took: the
// switch turned, or the plan in use changed its providers, models, address or token. The first
// application always counts as a change.
bool swap_plan_in_force(std::optional<velk_ai::AiPlan> plan);
TriState swap_lan_state(bool on);
TriState swap_confinement_state(bool on);

// The number of running long jobs that keep the machine awake (chat and code tasks, installs).
void keep_awake_job_started();
void keep_awake_job_ended();
int keep_awake_jobs();

}  // namespace velk::core
