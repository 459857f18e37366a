/*
 * Picks a display name for each mail attachment and splits pipe-separated input into trimmed
 * views.
 */
#include "connectors/fields.hpp"

#include <charconv>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "helpers/regex.hpp"
#include "helpers/unicode.hpp"

namespace velk::connectors {

using helpers::trim;
using helpers::split_on;

std::vector<std::string> attachment_names(const std::vector<AttachmentPart>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) {
    // A name that is present but empty still wins, since the test is for presence, not for
    // content.
    if (p.disposition_filename) out.push_back(*p.disposition_filename);
    else if (p.content_type_name) out.push_back(*p.content_type_name);
    else out.emplace_back("attachment");
  }
  return out;
}

std::vector<std::string_view> pipe_fields(std::string_view text) {
  // The parts are views into `text`, so the caller must keep that text alive while using them.
  auto parts = split_on(text, "|");
  for (auto& p : parts) p = trim(p);
  return parts;
}

}  // namespace velk::connectors
