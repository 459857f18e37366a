#pragma once
// The agent's generate_image and generate_video: the route that makes the media (the user's own
// Higgsfield key, else the hosted plan when it covers the kind) and the sandbox it lands in.
#include <string_view>

#include "agent/dispatcher.hpp"

namespace velk::agent {

ToolOutcome run_media_tool(std::string_view tool, std::string_view input, TaskContext& ctx);

}  // namespace velk::agent
