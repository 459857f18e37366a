#pragma once
// Freedom levels of the chat agent ("careful", "balanced", "free"): the prompt section that tells
// the model what it may do without asking, the rule by which a tool step needs the user's
// confirmation, the chats in which the user allowed everything, and the kind of a question the
// agent asks. Any level other than exactly "free" or "careful" acts as "balanced".
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/services.hpp"
#include "i18n/i18n.hpp"
#include "shell_read/files.hpp"

namespace velk::agent {

// "run_command", "execute_command" and "shell".
bool is_shell_tool(std::string_view tool);

// A check on a shell command line holds for the whole line or for one of the commands it can run
// (the one shell reader's reading); never for a tool that is not a shell tool.
bool any_command_matches(std::string_view tool, std::string_view command,
                         const std::function<bool(std::string_view)>& check);

// The section of the task prompt for the level, in the user's language.
std::string_view freedom_section(std::string_view level, i18n::Lang lang);

// Whether the user must confirm a tool step first. Shell lines are judged by the one shell reader
// (shell_read::judge_deletion) as run from the workspace, their paths against the files as they
// are through `probe` (none: every path a line deletes counts as not pinned down):
//   "free":    a click or key press on a payment word, or a shell line that deletes or overwrites
//              the home, the workspace or a folder above them, or is not fully understood and can
//              reach them;
//   "careful": a shell line not understood to delete or overwrite nothing, zorv_install,
//              install_packages;
//   other:     what asks at "free" (payment aside), or a destructive shell command.
// `why`, when given, receives what decided a question for a shell line, for the question to say.
bool needs_confirmation(std::string_view level, std::string_view tool, std::string_view input,
                        const shell_read::Probe& probe = {}, std::string* why = nullptr);

// The probe of the files as they are, through the sandbox's shell (15 s); none when the sandbox
// does not answer.
shell_read::Probe sandbox_probe(const SandboxPort& port, std::stop_token stop);

// "permission", "yesno" or "question", for the answer buttons of an ask_user question.
std::string_view question_kind(std::string_view question);

// The chats in which the user allowed everything; they run at "free". Lives for the process.
class AllowedChats {
 public:
  // Adds (allowed) or removes the chat; an empty id changes nothing.
  void allow_chat(std::string_view chat, bool allowed);
  bool chat_allowed(std::string_view chat) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> chats_;
};

// "free" when the task's chat is allowed, else the task's `autonomy` setting as it stands.
std::string freedom_for_chat(const AllowedChats& allowed, std::string_view chat, std::string_view autonomy);

}  // namespace velk::agent
