#pragma once
// The upkeep's user texts in the six interface languages, looked up by their codes.
#include <initializer_list>
#include <string>
#include <string_view>

namespace velk::maintenance {

// The text of an upkeep code in the current interface language, "{0}" filled; the code itself
// for an unknown one. Codes: upkeep_running, upkeep_agent_busy, upkeep_backup_failed,
// upkeep_model_failed, upkeep_unreadable, upkeep_nothing_to_undo, upkeep_backup_missing,
// upkeep_restore_failed, upkeep_no_local_model.
std::string upkeep_text(std::string_view code, std::initializer_list<std::string_view> values = {});

// "Gedächtnispflege" / "Mantenimiento de la memoria" / "Memory upkeep".
std::string upkeep_title();

}  // namespace velk::maintenance
