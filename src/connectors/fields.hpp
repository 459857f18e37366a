#pragma once
// Pipe fields of a connector's input and the file names of a mail's attachments.
#include <cstdint>
#include <deque>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::connectors {

// One attachment part of a parsed mail.
struct AttachmentPart {
  std::optional<std::string> disposition_filename;  // "filename" of Content-Disposition
  std::optional<std::string> content_type_name;     // "name" of Content-Type
};
// The file name of each attachment: the disposition's filename, else the type's name, else
// "attachment".
std::vector<std::string> attachment_names(const std::vector<AttachmentPart>& parts);

// Parts between "|" signs, trimmed; empty parts kept.
std::vector<std::string_view> pipe_fields(std::string_view text);

}  // namespace velk::connectors
