#pragma once
// The window's notices of files that did not read (events/damage.hpp): their words in the
// current language, and the commands that list, dismiss and open them.
#include <string>

#include "core/dispatcher.hpp"
#include "events/damage.hpp"

namespace velk::core {

// What could not be read and where the copy is, in the current language: "A chat could not be
// read and is missing from the list (a.json). A copy of the file is kept at /…/a.json."
std::string damage_notice_text(const events::Notice& notice);

// list_notices, dismiss_notice, open_notice_folder.
void register_notice_commands(Dispatcher& dispatcher);

}  // namespace velk::core
