/*
 * Gives the tasks sharing a turn one place to poll for cancellation and to hand over results,
 * where taking a result also empties it.
 */
#include "code/exec/turn_context.hpp"

#include <utility>

#include "code/mod/sandbox.hpp"

namespace velk::code::exec {

TurnContext::TurnContext(CodeStore store_, std::shared_ptr<Sandbox> sandbox_, std::shared_ptr<LiveRun> live_,
                         std::string session_id_, std::string project_)
    : store(std::move(store_)),
      sandbox(std::move(sandbox_)),
      live(std::move(live_)),
      session_id(std::move(session_id_)),
      project(std::move(project_)) {}

// Without a live run this is false.
bool TurnContext::stop_requested() const { return live && live->cancel.load(); }

std::stop_token TurnContext::stop_token() const { return live ? live->stop_token() : std::stop_token(); }

std::optional<std::string> TurnContext::take_picture() {
  std::lock_guard lock(picture_lock);
  return std::exchange(pending_picture, std::nullopt);
}

void TurnContext::set_picture(std::string base64_png) {
  std::lock_guard lock(picture_lock);
  // Replaces a picture not yet taken: two sets before one take deliver only the second.
  pending_picture = std::move(base64_png);
}

std::vector<std::string> TurnContext::take_edited_files() {
  std::lock_guard lock(edited_lock);
  // Reads and clears under one lock, so a path appended under edited_lock lands in this batch or
  // the next.
  return std::exchange(edited_files, {});
}

}  // namespace velk::code::exec
