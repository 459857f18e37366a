#pragma once
// The code view's unsaved edits, kept by the program (code/drafts): the window lists, keeps and
// drops them, and a quit with unsaved ones waits for the user's word.
#include <string_view>

namespace velk::core {
class Dispatcher;
}

namespace velk::commands {

// list_code_drafts, save_code_draft, drop_code_draft, and confirm_quit (the window's "Quit
// anyway", which ends the program past the question).
void register_code_drafts_commands(core::Dispatcher& dispatcher);

// A quit asked for by `reason` ("tray", "window", "bridge") waits when drafts hold unsaved changes
// and someone can answer: "quit-event" {"kind": "held", "reason", "files": [{"folder", "path"}]}
// goes to the window, and the answer is true. Without unsaved drafts, or with nobody to ask (no
// window, no page), false: the quit goes on, and the drafts are on disk for the next start.
bool hold_quit_for_drafts(std::string_view reason, bool someone_can_answer);

}  // namespace velk::commands
