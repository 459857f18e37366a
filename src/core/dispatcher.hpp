#pragma once
// Command dispatch: the window invokes a command by name with one JSON object of arguments and
// gets one answer, the result as JSON or a failure text.
//
// Adding a command body (from the owning module's own file):
//
//   void register_commands(core::Dispatcher& d) {
//     d.register_handler("delete_chat", [](const core::Args& args, core::CommandContext& ctx)
//                                          -> core::Answer {
//       auto id = args.get<std::string>("id");
//       if (!id) return std::unexpected(id.error());
//       ...
//       return core::Value();  // null
//     });
//   }
//
// The dispatcher has already decoded the arguments against the command table (missing and
// mistyped arguments never reach a body). Async commands run as tasks on the shared pool; sync
// ones on the caller's thread. A command without a body answers "Command <name> is not available
// yet"; a name that is no command is not handled ("Command <name> not found").
#include <array>
#include <cstdint>
#include <optional>
#include <vector>
#include <expected>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "core/args.hpp"
#include "core/command_table.hpp"

namespace velk::core {

// The answer of one command: its result (null for nothing) or its failure text.
using Answer = std::expected<Value, std::string>;

// A result whose JSON text is made already (a large list of stored files): the bridge sends these
// bytes as they are instead of building and writing a value. Held as a binary value of its own
// subtype, which no JSON the window sends or a command builds can hold.
Value json_text_result(std::vector<std::uint8_t> text);
// The text of such a result (also of a shared one below, while it is reachable); none for any
// other value.
std::optional<std::string_view> json_text_of(const Value& result);

// A result whose JSON text someone keeps for later answers (the chat list, kept while its folder is
// unchanged): handed on without a copy of its bytes. The answer holds only a ticket; its bytes are
// reachable while the answer's resolver runs, and the dispatcher lets them go once it returned. A
// resolver that uses them later takes them with shared_text_of while it runs (the bridge does);
// Dispatcher::call answers with a copy of its own.
using SharedText = std::shared_ptr<const std::string>;
Value shared_text_result(SharedText text);
// The bytes of such a result while they are reachable; none for any other value.
SharedText shared_text_of(const Value& result);

struct CommandContext {
  AppState& state;
  std::string_view command;  // the command's name
  std::stop_token stop;      // fires when the program shuts down
};

using Handler = std::function<Answer(const Args& args, CommandContext& context)>;
using Resolver = std::function<void(Answer)>;

// "Command <name> not found"
std::string not_found_text(std::string_view name);
// "Command <name> is not available yet"
std::string not_built_text(std::string_view name);

class Dispatcher {
 public:
  explicit Dispatcher(AppState& state);

  // Installs the body of a command (replacing an earlier one). False, and nothing installed, for
  // a name that is not in the command table.
  bool register_handler(std::string_view name, Handler handler);

  // True when the command has a body.
  bool has_handler(std::string_view name) const;

  // Handles one invocation. False when the name is no command: `resolve` is then not called and
  // the caller answers not_found_text(name). True otherwise: `resolve` is called exactly once,
  // before invoke returns for sync commands, from a pool task for async ones.
  bool invoke(std::string_view name, Payload payload, Resolver resolve);

  // Invokes and waits for the answer; an unknown name answers not_found_text(name).
  Answer call(std::string_view name, Payload payload);

  AppState& state() { return state_; }

 private:
  void run(std::size_t index, Payload&& payload, const Resolver& resolve, std::stop_token stop);

  AppState& state_;
  mutable std::shared_mutex mutex_;
  std::array<Handler, kCommandCount> handlers_;
};

// Installs the bodies that live in the core (application information, language information,
// workspace paths, the two flags, ...).
void register_builtin_commands(Dispatcher& dispatcher);

}  // namespace velk::core
