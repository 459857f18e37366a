#pragma once
// Steps that walk a listing or a list of lists for another module and hand on what it keeps.
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::helpers::toolsets {
// The sandbox's report: "INSTALLED <id>" and "IMAGE <id>" lines.
struct ToolsetReport {
  std::set<std::string> installed, image;
};
ToolsetReport read_toolset_report(std::string_view output);

// Table ids that are installed, not part of the image (tested only when the image set is not
// empty) and not in `leave_out`, in table order.
std::vector<std::string> user_installed(const std::vector<std::string>& table, const ToolsetReport& report,
                                        const std::vector<std::string>& leave_out);
}  // namespace velk::helpers::toolsets

namespace velk::helpers::chats {
// The chats module's reader of one folder entry: the chat object, or none for a rejected entry.
using ReadChatFile = std::function<std::optional<nlohmann::json>(const std::filesystem::directory_entry&)>;
// One chat object per accepted entry of `folder`; nothing when the folder cannot be listed.
std::vector<nlohmann::json> listing_step(const std::filesystem::path& folder, const ReadChatFile& read_chat_file);
}  // namespace velk::helpers::chats

namespace velk::helpers::maintenance {
// Full paths of the real directories in `folder` (files and symbolic links skipped).
std::vector<std::filesystem::path> backup_dirs(const std::filesystem::path& folder);
}  // namespace velk::helpers::maintenance

namespace velk::helpers::ollama_library {
// Entries of each fetched library page in order; failed fetches skipped. `read_page(family,
// page)` is the library reader (list patterns and tag reader).
template <class ReadPage>
auto page_entries(const std::vector<std::pair<std::string, std::expected<std::string, std::string>>>& pages,
                  ReadPage&& read_page) {
  using Entries = std::decay_t<decltype(read_page(std::string_view(), std::string_view()))>;
  Entries out;
  for (const auto& [family, page] : pages) {
    if (!page) continue;
    for (auto& e : read_page(std::string_view(family), std::string_view(*page))) out.push_back(std::move(e));
  }
  return out;
}
}  // namespace velk::helpers::ollama_library

namespace velk::helpers::code::agent {
// Copies of the texts of every record's list, record by record.
template <class Records, class ListOf>
std::vector<std::string> flatten_lists(const Records& records, ListOf&& list_of) {
  std::vector<std::string> out;
  for (const auto& r : records)
    for (const auto& text : list_of(r)) out.emplace_back(text);
  return out;
}
}  // namespace velk::helpers::code::agent
