#pragma once
// What the window's memory tab works with: the overview of the current vault by section, and the
// note operations behind its commands. Every operation that changes a file reloads the index.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "memory/handle.hpp"

namespace velk::memory {

// {id, title, kind, status, updated, tags, web} (the body is never sent).
nlohmann::ordered_json note_json(const MemoryNote& note);
// {vault_path, core, lessons, tasks, notes, playbook}; reloads the index first.
nlohmann::ordered_json memory_overview(Memory& memory);

// The note's whole text. Errors: "Ungültiger Notizpfad" or the system's text.
std::expected<std::string, std::string> read_memory_note(const Memory& memory, std::string_view id);
// Replaces (or creates) the note; its folder must exist.
std::expected<void, std::string> write_memory_note(Memory& memory, std::string_view id, std::string_view content);
std::expected<void, std::string> delete_memory_note(Memory& memory, std::string_view id);
// "vorschlag" becomes "übernommen"; anything else is "not a proposal".
std::expected<void, std::string> accept_memory_proposal(Memory& memory, std::string_view id);

}  // namespace velk::memory
