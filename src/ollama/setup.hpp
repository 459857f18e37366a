#pragma once
// Setups run one at a time: begin_setup refuses a second one, every step changes the one progress
// record and mirrors it to the window as "ollama-event", and a cancel request only sets a flag
// (and fires a stop token) that the flows look at.
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ollama/manager.hpp"

namespace velk::ollama {

// Names the setup that begin_setup opened; finishing with a ticket of an older setup changes nothing.
struct SetupTicket {
  std::uint64_t generation = 0;
};

// Opens a setup for `model` (may be empty), or answers the setup_running text. A setup whose
// progress has not changed for Timing::setup_abandoned counts as abandoned and is replaced.
std::expected<SetupTicket, std::string> begin_setup(const LocalModels& local, std::string model);

// A new step without a transfer position: logs "<phase>: <message>", emits the record.
void set_phase(const LocalModels& local, std::string_view phase, std::string message);

// Changes fields of the record under its lock, recomputes percent and emits the record.
void update_progress(const LocalModels& local, const std::function<void(LocalSetupProgress&)>& change);

// Ends the setup: "done" with the success message, "cancelled" when cancel was requested, else
// "error" with the error text.
void finish_setup(const LocalModels& local, SetupTicket ticket, const std::expected<void, std::string>& result,
                  std::string success_message);

// The "cancelled" text when cancel was requested.
std::expected<void, std::string> check_cancelled(const LocalModels& local);
bool cancel_requested(const LocalModels& local);
// What cancel_local_setup does: sets the flag and fires the current setup's stop token.
void request_cancel(const LocalModels& local);
// Fires when cancel is requested for the current setup (or already has been).
std::stop_token cancel_token(const LocalModels& local);

// A copy of the record.
LocalSetupProgress progress_snapshot(const LocalModels& local);

}  // namespace velk::ollama
