#pragma once
// The code turn's web, sandbox desktop and team planner in the running program: pages fetched by
// curl inside the sandbox as its user (through the agents' address guard, redirects to another
// host reported), page questions answered by a model the router picks, the sandbox browser for
// the open tool, and the waves in which a team's parts start.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/services.hpp"
#include "code/agent/context.hpp"
#include "code/exec/turn_context.hpp"
#include "desktop/state.hpp"
#include "llm_client/client.hpp"
#include "webfetch/webfetch.hpp"

namespace velk::commands {

struct CodeWebOptions {
  webfetch::AddressGuard guard;         // empty: the product guard, resolved inside the sandbox
  webfetch::PageCache* cache = nullptr;  // null: the process-wide page cache
  webfetch::Complete complete;          // empty: a side question to the model the router picks
};

// The web of a code turn over its sandbox and the model client.
code::exec::WebAccess code_web_access(std::shared_ptr<code::Sandbox> sandbox, llm_client::ModelClient client,
                                      CodeWebOptions options = {});

// The open tool's browser: the page as the model reads it (its text cut to 4000 characters) and a
// screenshot while the desktop runs.
code::exec::DesktopAccess code_desktop_access(agent::DesktopPort port,
                                              std::function<std::optional<std::string>()> capture);
code::exec::DesktopAccess code_desktop_access(const desktop::DesktopState& desktop);

// The order in which a team's parts may start: waves of part indices, each part after every part
// it needs. Needs naming no part of the team, or the part itself, are dropped; two parts with the
// same id, or needs in a circle, give the reason the team cannot start.
std::expected<std::vector<std::vector<std::size_t>>, std::string> team_waves(
    const std::vector<code::agent::TeamPart>& parts);

// Fills the turn's web, desktop and team services.
void add_turn_web(code::agent::Services& services, std::shared_ptr<code::Sandbox> sandbox,
                  llm_client::ModelClient client, const desktop::DesktopState& desktop);

}  // namespace velk::commands
