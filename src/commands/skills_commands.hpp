#pragma once
// Command bodies of the skills page: the store and its trash, preview and install from an address,
// the review and its verdicts, votes and their upload.
namespace velk::core {
class Dispatcher;
}

namespace velk::commands {

void register_skills_commands(core::Dispatcher& dispatcher);

}  // namespace velk::commands
