#include "memory/notes.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include "helpers/unicode.hpp"
#include "memory/files.hpp"
#include "memory/note.hpp"
#include "memory/vault.hpp"
#include "util/time_text.hpp"
#include "helpers/words.hpp"

namespace velk::memory {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKinds[] = {"kern", "handgriff", "lektion", "aufgabe", "notiz"};

// Remember calls read, change and write notes; one at a time keeps two extensions of one note
// (or two new notes of one title) from losing each other's text.
std::mutex& remember_mutex() {
  static std::mutex m;
  return m;
}

std::string file_time_text(const fs::path& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return {};
  return util::utc_rfc3339(std::chrono::file_clock::to_sys(t));
}

std::optional<MemoryNote> read_note(const fs::path& file, std::string_view section, std::string_view kind) {
  std::string name = file.filename().string();
  auto text = read_file(file);
  if (!text || !valid_utf8(*text)) return std::nullopt;
  FrontMatter fm = parse_front_matter(*text);
  auto field = [&](const char* key) -> const std::string* {
    auto it = fm.fields.find(key);
    return it == fm.fields.end() ? nullptr : &it->second;
  };
  MemoryNote n;
  n.id = std::string(section) + "/" + name;
  std::string stem = name.substr(0, name.size() - 3);
  n.title = note_title(fm.body, valid_utf8(stem) ? stem : "Notiz");
  n.kind = field("type") ? *field("type") : std::string(kind);
  n.status = field("status") ? *field("status") : std::string();
  if (auto* a = field("aktualisiert")) {
    n.updated = *a;
  } else if (auto* e = field("erstellt")) {
    n.updated = *e;
  } else {
    n.updated = file_time_text(file);
  }
  if (auto* t = field("tags")) n.tags = parse_tags(*t);
  n.web = field("herkunft") && *field("herkunft") == "web";
  n.is_private = marked_private(fm);
  n.body = std::move(fm.body);
  return n;
}


std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

void list_notes(Memory& memory) {
  fs::path vault = memory.current_vault_dir();
  std::vector<MemoryNote> notes;
  for (std::size_t s = 0; s < kSections.size(); ++s) {
    std::error_code ec;
    fs::directory_iterator it(vault / kSections[s], ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      if (p.extension() != ".md" || p.stem().empty()) continue;
      std::error_code type_ec;
      if (it->is_directory(type_ec)) continue;
      auto note = read_note(p, kSections[s], kKinds[s]);
      // An ordinary task never sees what a private project's task wrote.
      if (note && !(memory.hides_private() && note->is_private)) notes.push_back(std::move(*note));
    }
  }
  std::stable_sort(notes.begin(), notes.end(),
                   [](const MemoryNote& a, const MemoryNote& b) { return a.updated > b.updated; });
  memory.replace_notes(std::move(notes));
}

std::vector<MemoryNote> notes_of_kind(const std::vector<MemoryNote>& notes, std::string_view kind) {
  std::vector<MemoryNote> out;
  for (const auto& n : notes)
    if (n.kind == kind) out.push_back(n);
  return out;
}

std::vector<std::string> recall_kinds() { return {"handgriff", "notiz", "lektion", "aufgabe"}; }

std::vector<MemoryNote> rank_notes(const Memory& memory, std::string_view query,
                                   const std::vector<std::string>& kinds, std::size_t limit) {
  std::set<std::string> want = tokens(query);
  if (want.empty()) return {};
  return memory.with_notes([&](const std::vector<MemoryNote>& notes) {
    struct Scored {
      const MemoryNote* note;
      float score;
    };
    std::vector<Scored> kept;
    for (const auto& n : notes) {
      if (std::find(kinds.begin(), kinds.end(), n.kind) == kinds.end()) continue;
      std::set<std::string> have = tokens(n.title + " " + join(n.tags, " ") + " " + n.body);
      std::size_t hits = 0;
      for (const auto& t : want) hits += have.count(t);
      if (hits < 1 || (hits == 1 && want.size() >= 4)) continue;
      float size = have.empty() ? 1.0f : std::sqrt(static_cast<float>(have.size()));
      kept.push_back({&n, static_cast<float>(hits) / size});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
    std::vector<MemoryNote> out;
    for (std::size_t i = 0; i < kept.size() && i < limit; ++i) out.push_back(*kept[i].note);
    return out;
  });
}

std::expected<Remembered, std::string> remember_note(Memory& memory, std::string_view input,
                                                     std::chrono::system_clock::time_point now) {
  std::lock_guard guard(remember_mutex());
  fs::path vault = memory.current_vault_dir();
  std::string stamp = util::utc_rfc3339(now);
  std::string web_line = memory.web() ? "herkunft: web\n" : "";
  std::size_t sep = input.find(":::");
  if (sep == std::string_view::npos) {
    std::string_view first = input.substr(0, input.find('\n'));
    std::string title = safe_name(first, 60);
    std::string text(trim(input));
    std::string note = "---\ntype: notiz\n" + web_line + "erstellt: " + quote_value(stamp) +
                       "\ntags: [velk/notiz]\n---\n# " + title + "\n\n" + text + "\n";
    if (memory.private_task()) note = mark_private(note);
    auto id = write_new_note(vault, "30 Notizen", util::local_time_text(now, "%Y-%m-%d %H%M%S") + " " + title, note);
    if (!id) return std::unexpected(id.error());
    return Remembered{*id, false};
  }
  std::string title = safe_name(trim(input.substr(0, sep)), 80);
  std::string text(trim(input.substr(sep + 3)));
  if (text.empty()) return std::unexpected(std::string("empty"));
  list_notes(memory);
  std::string existing = memory.with_notes([&](const std::vector<MemoryNote>& notes) {
    for (const auto& n : notes)
      if (n.kind == "notiz" && helpers::ascii_iequals(n.title, title)) return n.id;
    return std::string();
  });
  if (!existing.empty()) {
    fs::path path = vault / fs::path(existing);
    auto old = read_file(path);
    if (!old) return std::unexpected(old.error());
    std::string updated = std::string(helpers::trim_end(*old)) + "\n\n## " +
                          util::local_time_text(now, "%Y-%m-%d %H:%M") + "\n" + text + "\n";
    updated = set_field(updated, "aktualisiert", stamp);
    if (memory.web()) updated = set_field(updated, "herkunft", "web");
    // The note now holds what a private task added: all of it keeps to the private rule.
    if (memory.private_task()) updated = set_field(updated, kPrivateKey, kPrivateValue);
    if (auto w = write_note(path, updated); !w) return std::unexpected(w.error());
    return Remembered{existing, true};
  }
  std::string note = "---\ntype: notiz\n" + web_line + "erstellt: " + quote_value(stamp) +
                     "\naktualisiert: " + quote_value(stamp) + "\ntags: [velk/notiz, velk/wissen]\n---\n# " + title +
                     "\n\n" + text + "\n";
  if (memory.private_task()) note = mark_private(note);
  auto id = write_new_note(vault, "30 Notizen", title, note);
  if (!id) return std::unexpected(id.error());
  return Remembered{*id, false};
}

std::string remember_answer(const std::expected<Remembered, std::string>& result, bool german) {
  if (!result) return (german ? "Speichern fehlgeschlagen: " : "Saving failed: ") + result.error();
  // The note by its name: its id also holds the vault's section folder, whose German name the
  // answer (a step the window shows) would otherwise carry into every language.
  const std::string name = note_name(result->id);
  if (result->extended) return (german ? "Bestehende Wissensnotiz ergänzt: " : "Extended the existing knowledge note: ") + name;
  return (german ? "Im Gedächtnis gespeichert: " : "Stored in memory: ") + name;
}

std::string note_name(std::string_view id) {
  const auto slash = id.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? id : id.substr(slash + 1);
  if (name.size() > 3 && name.ends_with(".md")) name.remove_suffix(3);
  return std::string(name);
}

}  // namespace velk::memory
