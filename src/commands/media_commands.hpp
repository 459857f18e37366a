#pragma once
// The window's view of the agent's pictures and videos: `media_preview` hands one file of the
// sandbox's media folder to the chat, which shows it under the step that made it.
namespace velk::core {
class Dispatcher;
}

namespace velk::commands {

void register_media_commands(core::Dispatcher& dispatcher);

}  // namespace velk::commands
