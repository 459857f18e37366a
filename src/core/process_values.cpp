/*
 * Keeps process-wide values behind plain functions: a random token made on first use, on/off
 * switches in atomics, and a count of running long jobs. Setters and swaps store a value and the
 * readers load it without a lock; the swaps also tell the caller what the store changed. The plan
 * record alone takes a mutex, because comparing and replacing it is more than one atomic step. The
 * crash report switch lives in the reporter, and both its functions pass straight through to it.
 */
#include "core/process_values.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "crash/panic.hpp"
#include "reports/crash_report.hpp"
#include "desktop/keep_awake.hpp"

namespace velk::core {
namespace {

std::atomic<bool> g_notifications{true};
std::atomic<bool> g_keep_awake{true};
std::atomic<std::uint8_t> g_lan{static_cast<std::uint8_t>(TriState::unset)};
std::atomic<std::uint8_t> g_confine{static_cast<std::uint8_t>(TriState::unset)};
std::atomic<int> g_keep_awake_jobs{0};

TriState tri(bool on) { return on ? TriState::on : TriState::off; }

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high half goes first: 0x3a gives '3', then 'a'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

const std::string& desktop_token() {
  // A static local is initialised once even when several threads arrive together, so they all get
  // the same token.
  static const std::string token = [] {
    std::array<std::uint8_t, 24> bytes{};
    // Without a random source no token may be made up: the program stops as on any fatal error.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      crash::panic("the random source failed while making the desktop token");
    }
    return hex_lower(bytes);
  }();
  return token;
}

bool notifications_enabled() { return g_notifications.load(std::memory_order_relaxed); }
// The crash reporter holds the switch itself: a report already on its way looks at it again.
bool crash_reports_enabled() { return reports::process_reporter().allowed(); }
bool keep_awake_enabled() { return g_keep_awake.load(std::memory_order_relaxed); }
TriState lan_state() { return static_cast<TriState>(g_lan.load()); }
TriState confinement_state() { return static_cast<TriState>(g_confine.load()); }

void set_notifications_enabled(bool on) { g_notifications.store(on, std::memory_order_relaxed); }
void set_crash_reports_enabled(bool on) { reports::process_reporter().set_allowed(on); }
bool swap_keep_awake(bool on) { return g_keep_awake.exchange(on); }
bool swap_plan_in_force(std::optional<velk_ai::AiPlan> plan) {
  static std::mutex lock;
  static std::optional<std::optional<velk_ai::AiPlan>> applied;  // none before the first application
  std::lock_guard hold(lock);
  // The outer optional says whether anything was recorded, the inner one whether there is a plan.
  // A first call without a plan returns true, a second one false.
  const bool changed = !applied || *applied != plan;
  applied = std::move(plan);
  return changed;
}
TriState swap_lan_state(bool on) { return static_cast<TriState>(g_lan.exchange(static_cast<std::uint8_t>(tri(on)))); }
TriState swap_confinement_state(bool on) {
  return static_cast<TriState>(g_confine.exchange(static_cast<std::uint8_t>(tri(on))));
}

void keep_awake_job_started() {
  g_keep_awake_jobs.fetch_add(1);
  desktop::wake_keep_awake_worker();
}
void keep_awake_job_ended() {
  int now = g_keep_awake_jobs.load();
  // The count never falls below zero: at 0 the loop is skipped. A failed exchange reloads `now`,
  // so the test runs again on the fresh value.
  while (now > 0 && !g_keep_awake_jobs.compare_exchange_weak(now, now - 1)) {
  }
  desktop::wake_keep_awake_worker();
}
int keep_awake_jobs() { return g_keep_awake_jobs.load(); }

}  // namespace velk::core
