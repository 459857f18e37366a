/*
 * Keeps the last route decision of each chat in one process-wide map and offers stateless helpers
 * for texts, file paths, history and memory notes. The free route functions pass straight to the
 * one ChatRouteMemory object, whose mutex covers each access to the map. A decision comes back
 * only if the key given on recall equals the key it was stored under. The other functions share no
 * state; recall_answer builds its text from format_recall_notes.
 */
#include "agent/chat_helpers.hpp"

#include "helpers/unicode.hpp"
#include "llm_client/messages.hpp"

#include <algorithm>
#include <array>

namespace velk::agent {

void ChatRouteMemory::remember(std::string_view chat, std::string_view key, const router::RouteDecision& decision) {
  if (chat.empty() || decision.model.empty()) return;
  router::RouteDecision kept = decision;
  // Cleared on the copy, before the lock is taken, so that a later recall does not bring the
  // notice back.
  kept.notice.reset();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(chat);
  // A full map gives up its first chat in sort order, not its oldest: with chat0 to chat199
  // stored, adding chat200 drops chat0. A chat that is already present is overwritten and pushes
  // none out.
  if (it == entries_.end() && entries_.size() >= kMaxChats) entries_.erase(entries_.begin());
  entries_.insert_or_assign(std::string(chat), Entry{std::string(key), std::move(kept)});
}

std::optional<router::RouteDecision> ChatRouteMemory::recall(std::string_view chat, std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(chat);
  // With another key the decision counts as absent, but the entry stays until it is overwritten,
  // evicted or forgotten.
  if (it == entries_.end() || it->second.key != key) return std::nullopt;
  return it->second.decision;
}

void ChatRouteMemory::forget(std::string_view chat) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(chat); it != entries_.end()) entries_.erase(it);
}

std::size_t ChatRouteMemory::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

namespace {
// The object is created on the first call, and C++ guards that step when two threads arrive at
// once.
ChatRouteMemory& route_memory() {
  static ChatRouteMemory memory;
  return memory;
}
}  // namespace

void remember_chat_route(std::string_view chat, std::string_view key, const router::RouteDecision& decision) {
  route_memory().remember(chat, key, decision);
}
std::optional<router::RouteDecision> recall_chat_route(std::string_view chat, std::string_view key) {
  return route_memory().recall(chat, key);
}
void forget_chat_route(std::string_view chat) { route_memory().forget(chat); }

std::string join_with_bar(std::string_view a, std::string_view b) {
  std::string out(a);
  out += '|';
  out += b;
  return out;
}

std::string complexity_band(std::string_view text, std::uint8_t complexity) {
  if (complexity == 0 || text.empty()) return {};
  // Values above 10 also land in the last band.
  std::string_view band = complexity <= 3 ? "1-3" : complexity <= 6 ? "4-6" : complexity <= 8 ? "7-8" : "9-10";
  std::string out(text);
  out += '#';
  out += band;
  return out;
}

std::optional<std::string> creative_app_hint(std::optional<std::string_view> app, std::string_view freedom,
                                             const std::vector<std::string>& installed, const AppHintText& hint_text) {
  // Calling an empty std::function would throw, so a missing hint_text yields no hint.
  if (!app || !hint_text) return std::nullopt;
  return hint_text(*app, installed, freedom != "free");
}

std::optional<std::string> key_line_from_text(std::string_view setting) {
  std::string_view t = helpers::trim(setting);
  while (t.starts_with("Key ")) t.remove_prefix(4);
  std::string s(helpers::trim(t));
  // Line breaks turn into colons so that both forms split the same way: "abc\r\ndef" becomes
  // "abc::def" and then "abc:def".
  std::replace(s.begin(), s.end(), '\n', ':');
  std::replace(s.begin(), s.end(), '\r', ':');
  // The search resumes at the same position, so ":::" also shrinks to one colon.
  for (auto at = s.find("::"); at != std::string::npos; at = s.find("::", at)) s.replace(at, 2, ":");
  auto colon = s.find(':');
  if (colon == std::string::npos) return std::nullopt;
  // The split is at the first colon; later ones stay in the secret.
  auto id = helpers::trim(std::string_view(s).substr(0, colon));
  auto secret = helpers::trim(std::string_view(s).substr(colon + 1));
  if (id.empty() || secret.empty()) return std::nullopt;
  return "Key " + std::string(id) + ":" + std::string(secret);
}

std::expected<std::string, std::string> tagged_error(std::expected<std::string, std::string> result, std::uint64_t n) {
  if (result) return result;
  return std::unexpected("[" + std::to_string(n) + "] " + result.error());
}

// An empty list gives false, while an empty suffix matches every text.
bool has_listed_suffix(std::string_view text, const std::vector<std::string>& suffixes) {
  std::string lower = helpers::to_lower(text);
  return std::any_of(suffixes.begin(), suffixes.end(), [&](const std::string& s) { return lower.ends_with(s); });
}

std::optional<ChatMessage> last_assistant_message(const std::vector<ChatMessage>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it)
    if (it->role == "assistant") return *it;
  return std::nullopt;
}

bool document_extension(std::string_view path) {
  // The size must equal the number of entries: spare places would be empty views, and "name." has
  // an empty extension that would then match.
  static constexpr std::array<std::string_view, 24> kExtensions = {
      "htm", "html", "pdf", "png", "jpg", "jpeg", "gif", "webp", "svg", "doc", "docx", "odt",
      "ppt", "pptx", "odp", "xls", "xlsx", "ods", "mp4", "mkv", "webm", "mp3", "wav", "ogg"};
  // The directory is cut off first, so the dot in "docs.pdf/file" is not taken for the start of an
  // extension.
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = helpers::to_lower(name.substr(dot + 1));
  return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

std::optional<std::string> last_document_path(const std::vector<std::string>& paths) {
  for (auto it = paths.rbegin(); it != paths.rend(); ++it)
    if (document_extension(*it)) return *it;
  return std::nullopt;
}

std::vector<std::string> strip_markers_in_list(const std::vector<ChatTurn>& turns) {
  std::vector<std::string> out;
  out.reserve(turns.size());
  for (const auto& t : turns) out.push_back(strip_route_markers(t.prompt));
  return out;
}

std::vector<std::string> format_recall_notes(const std::vector<RecallNote>& notes) {
  std::vector<std::string> out;
  out.reserve(notes.size());
  for (const auto& n : notes)
    out.push_back("## " + n.title + " (" + n.kind + ")\n" + llm_client::truncate_chars(n.text, 800));
  return out;
}

std::string recall_answer(const std::vector<RecallNote>& notes, i18n::Lang lang) {
  if (notes.empty())
    return std::string(i18n::pick("Nothing matching found in memory.", "Nichts Passendes im Gedächtnis gefunden.",
                                  "No encontré nada adecuado en la memoria.", lang));
  std::string out;
  for (const auto& block : format_recall_notes(notes)) {
    // A block starts with "## " and is never empty, so out is empty only before the first one.
    if (!out.empty()) out += "\n\n";
    out += block;
  }
  return out;
}

}  // namespace velk::agent
