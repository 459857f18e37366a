// The undo of the last task: the record of the paths its steps wrote and their restoring.
#include "agent/run.hpp"

#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "agent/agent_texts.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"

namespace velk::agent {

UndoRecord& undo_record() {
  static UndoRecord record;
  return record;
}

std::expected<std::uint32_t, std::string> undo_last_task(const AgentShared& agent, const SandboxPort& sandbox) {
  if (agent.is_busy()) return std::unexpected(ui_text("agent_busy"));
  std::vector<std::string> paths;
  {
    auto& rec = undo_record();
    std::lock_guard lock(rec.mutex);
    paths = rec.paths;
  }
  if (paths.empty()) return std::unexpected(ui_text("nothing_to_undo"));
  // The list lives in the program, not in the sandbox, so no command of a task can add a line to
  // it; every path in it was normalised into the sandbox's allowed folders when it was recorded.
  std::string script = "D=\"$HOME/.velk-undo\"; [ -d \"$D\" ] || exit 3; ";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string q = helpers::shell_quote(paths[i]);
    script += fmt::format("if [ -f \"$D/{0}\" ] && [ ! -L \"$D/{0}\" ]; then cp -p --remove-destination -- \"$D/{0}\" {1}; "
                          "else rm -f -- {1}; fi; ",
                          i, q);
  }
  script += fmt::format("rm -rf \"$D\"; echo {}", paths.size());
  SandboxOutput out = sandbox.run(script, std::chrono::seconds(60), {});
  if (out.code != 0) return std::unexpected(ui_text("nothing_to_undo"));
  {
    auto& rec = undo_record();
    std::lock_guard lock(rec.mutex);
    rec.paths.clear();
  }
  update_status(agent, [](AgentStatus& s) { s.undo_files = 0; });
  std::string_view t = helpers::trim(out.stdout_text);
  if (t.starts_with('+')) t.remove_prefix(1);
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size()) n = 0;
  return n;
}

}  // namespace velk::agent
