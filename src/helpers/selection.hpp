#pragma once
// Steps that pick entries out of a collection by one fixed rule.
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/text.hpp"  // team::PlanPart

namespace velk::helpers::team {
// Positions of the parts in state "waiting" whose needs are all in state "done". `states` runs
// parallel to `parts`.
std::vector<std::size_t> ready_parts(const std::vector<PlanPart>& parts, const std::vector<std::string>& states);
}  // namespace velk::helpers::team

namespace velk::helpers::agent {
struct TimedRecord {
  std::int64_t time = 0;  // seconds since 1970
  std::string text;
};
struct TimedEntry {
  std::string name;
  std::string value;
  std::deque<TimedRecord> records;  // oldest first
};
struct RecentItem {
  std::string name;
  std::string value;
  std::vector<std::string> texts;
  bool operator==(const RecentItem&) const = default;
};
// Entries whose newest record is younger than 7200 seconds at `now`; empty queues dropped.
std::vector<RecentItem> recent_items(const std::vector<TimedEntry>& entries, std::int64_t now);

// One attachment part of a parsed mail.
struct AttachmentPart {
  std::optional<std::string> disposition_filename;  // "filename" of Content-Disposition
  std::optional<std::string> content_type_name;     // "name" of Content-Type
};
// The file name of each attachment: the disposition's filename, else the type's name, else
// "attachment".
std::vector<std::string> attachment_names(const std::vector<AttachmentPart>& parts);
}  // namespace velk::helpers::agent

namespace velk::helpers::toolsets {
// Ids of the tool-set table (in table order) that the installed set contains.
std::vector<std::string> installed_ids(const std::vector<std::string>& table, const std::set<std::string>& installed);
}  // namespace velk::helpers::toolsets

namespace velk::helpers::skills {
struct PackageFile {
  std::string path;
  std::string contents;
};
// (path with "\" turned into "/", lower-case hex SHA-256 of the contents) for every file except
// "SIGNATURE", in file order.
std::vector<std::pair<std::string, std::string>> file_digests(const std::vector<PackageFile>& files);
}  // namespace velk::helpers::skills

namespace velk::helpers::code::term {
struct Terminal {
  std::string id;
  std::string root;
};
// {"id": <id>, "root": <root>}
nlohmann::ordered_json terminal_entry(const Terminal& terminal);
}  // namespace velk::helpers::code::term
