/*
 * Turns the handle's index into JSON for the window and carries out its commands on single notes.
 * An id from outside is first put through check_note_path, and the file is reached only by the
 * path that returns. Operations that change a file reload the index after they succeed; a failure
 * returns its text before that and leaves the index as it was.
 */
#include "memory/overview.hpp"

#include <nlohmann/json.hpp>

#include "memory/files.hpp"
#include "memory/note.hpp"
#include "memory/notes.hpp"
#include "memory/vault.hpp"

namespace velk::memory {
namespace fs = std::filesystem;

// The keys keep the order in which they are set here, and overview_test.cpp compares them exactly.
nlohmann::ordered_json note_json(const MemoryNote& n) {
  nlohmann::ordered_json j;
  j["id"] = n.id;
  j["title"] = n.title;
  j["kind"] = n.kind;
  j["status"] = n.status;
  j["updated"] = n.updated;
  j["tags"] = n.tags;
  j["web"] = n.web;
  return j;
}

nlohmann::ordered_json memory_overview(Memory& memory) {
  list_notes(memory);
  return memory.with_notes([&](const std::vector<MemoryNote>& notes) {
    nlohmann::ordered_json out;
    // A path may hold bytes that are not UTF-8, on which the JSON library throws when it writes
    // the text out.
    out["vault_path"] = lossy_utf8(memory.current_vault_dir().string());
    // The key in the answer, then the note kind it collects. A note of another kind, "Notiz" with
    // a capital for instance, appears in no list.
    static constexpr std::pair<const char*, const char*> kLists[] = {
        {"core", "kern"}, {"lessons", "lektion"}, {"tasks", "aufgabe"}, {"notes", "notiz"}, {"playbook", "handgriff"}};
    for (const auto& [key, kind] : kLists) {
      auto list = nlohmann::ordered_json::array();
      for (const auto& n : notes)
        if (n.kind == kind) list.push_back(note_json(n));
      out[key] = std::move(list);
    }
    return out;
  });
}

std::expected<std::string, std::string> read_memory_note(const Memory& memory, std::string_view id) {
  auto path = check_note_path(memory.current_vault_dir(), id);
  if (!path) return std::unexpected(path.error());
  auto text = read_file(*path);
  if (!text) return std::unexpected(text.error());
  if (!valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::expected<void, std::string> write_memory_note(Memory& memory, std::string_view id, std::string_view content) {
  auto path = check_note_path(memory.current_vault_dir(), id);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // A folder that doesn't exist is an error and is not created.
  if (!fs::is_directory(path->parent_path(), ec)) return std::unexpected(os_error_text(ENOENT));
  // A note a private project's task wrote stays marked through an edit in the window: the text is
  // still what that task wrote.
  std::string text(content);
  // For a new note the read fails and the text is written as given.
  if (auto old = read_file(*path); old && marked_private(parse_front_matter(*old))) text = mark_private(text);
  if (auto w = write_note(*path, text); !w) return std::unexpected(w.error());
  list_notes(memory);
  return {};
}

std::expected<void, std::string> delete_memory_note(Memory& memory, std::string_view id) {
  auto path = check_note_path(memory.current_vault_dir(), id);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // fs::remove would also delete an empty folder. symlink_status doesn't follow links, so a link
  // to a folder is not taken for one.
  if (fs::is_directory(fs::symlink_status(*path, ec))) return std::unexpected(os_error_text(EISDIR));
  // When there was nothing to remove, fs::remove returns false without setting `ec`, so that error
  // is supplied here.
  if (!fs::remove(*path, ec)) return std::unexpected(os_error_text(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
  list_notes(memory);
  return {};
}

std::expected<void, std::string> accept_memory_proposal(Memory& memory, std::string_view id) {
  auto path = check_note_path(memory.current_vault_dir(), id);
  if (!path) return std::unexpected(path.error());
  auto text = read_file(*path);
  if (!text) return std::unexpected(text.error());
  FrontMatter fm = parse_front_matter(*text);
  auto status = fm.fields.find("status");
  // A note without front matter or without a status ends here too.
  if (status == fm.fields.end() || status->second != "vorschlag") return std::unexpected(std::string("not a proposal"));
  if (auto w = write_note(*path, set_field(*text, "status", "übernommen")); !w) return std::unexpected(w.error());
  list_notes(memory);
  return {};
}

}  // namespace velk::memory
