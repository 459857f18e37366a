/*
 * Turns a stored session into one Markdown text by walking its messages in order and appending a
 * block chosen by each message's kind. Tool input and file lists are free-form JSON, so the
 * helpers test the type of what they read and fall back to empty text or "null" instead of
 * throwing. Nothing is escaped: message text goes into the Markdown as it stands.
 */
#include "code/mod/markdown.hpp"

#include <fmt/format.h>

#include <ctime>

#include "helpers/unicode.hpp"

namespace velk::code {
namespace {

// The text shortened in the middle to about `limit` bytes, cut on character boundaries, with a
// note of how many characters went.
std::string shorten_middle(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t half = limit / 2;
  // Both cut points move outwards from the removed part's view: head steps back and tail steps
  // forward over UTF-8 continuation bytes, so no character is split. With 5000 ASCII bytes and a
  // limit of 4000, head is 2000, tail is 3000 and the note says 1000. The note comes on top of the
  // limit.
  std::size_t head = half;
  while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80) --head;
  std::size_t tail = text.size() - half;
  while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80) ++tail;
  std::size_t cut = helpers::char_count(text.substr(head, tail - head));
  return fmt::format("{}\n\n[… {} characters cut …]\n\n{}", text.substr(0, head), cut, text.substr(tail));
}

std::string utc_minutes(std::int64_t ms) {
  // Division truncates toward zero, so a negative remainder takes one second more off: -1 ms
  // becomes second -1, which is 23:59 of the day before the epoch, not 00:00.
  std::time_t secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  if (::gmtime_r(&secs, &tm) == nullptr) return {};
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm) == 0) return {};
  return buf;
}

std::string first_line_of(const Json& input, const char* key) {
  if (!input.is_object()) return {};
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return {};
  std::string_view text = it->get_ref<const std::string&>();
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

std::string tool_summary(const Json& input) {
  // A "path" that is a string wins even when it is empty; "body" is used only when there is no
  // such string.
  if (input.is_object()) {
    auto path = input.find("path");
    if (path != input.end() && path->is_string()) return first_line_of(input, "path");
  }
  return first_line_of(input, "body");
}

std::string number_or_null(const Json& element, const char* key) {
  auto it = element.find(key);
  // A missing count shows as "null", not 0. The element must be an object, which
  // changed_file_line() checks first.
  return it == element.end() ? std::string("null") : json::dump(*it);
}

}  // namespace

std::string changed_file_line(const Json& element) {
  if (!element.is_object()) return "-  `` (+null −null)";
  auto text = [&](const char* key) {
    auto it = element.find(key);
    return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return "- " + text("status") + " `" + text("path") + "` (+" + number_or_null(element, "add") + " −" +
         number_or_null(element, "del") + ")";
}

std::string session_markdown(const CodeSession& session) {
  std::string md = "# " + session.title + "\n\nVELK Code · " + session.folder + " · " + utc_minutes(session.created) +
                   "\n";
  for (const Msg& m : session.messages) {
    if (m.kind == "user") {
      md += "\n## ❯ " + m.text + "\n";
    } else if (m.kind == "assistant") {
      md += "\n" + m.text + "\n";
    } else if (m.kind == "plan") {
      md += "\n### Plan\n" + m.text + "\n";
    } else if (m.kind == "question") {
      md += "\n> **?** " + m.text + "\n> " + m.output + "\n";
    } else if (m.kind == "tool") {
      md += "\n**" + m.tool + "** `" + tool_summary(m.input) + "`" + (m.state == "denied" ? " (denied)" : "") + "\n";
      // A diff takes the place of the output and is written in full. Without one, only bash and
      // diagnostics show their output, shortened; other tools leave just the summary line.
      if (!m.diff.empty())
        md += "\n```diff\n" + m.diff + "\n```\n";
      else if ((m.tool == "bash" || m.tool == "diagnostics") && !m.output.empty())
        md += "\n```\n" + shorten_middle(m.output, 4000) + "\n```\n";
    } else if (m.kind == "changes") {
      md += "\n**Changed files**\n";
      std::string lines;
      if (m.input.is_object()) {
        auto files = m.input.find("files");
        if (files != m.input.end() && files->is_array()) {
          for (const Json& f : *files) {
            if (!lines.empty()) lines += "\n";
            lines += changed_file_line(f);
          }
        }
      }
      md += lines + "\n";
    } else {
      // Any other kind still appears, in italics, so a new kind of message isn't lost from the
      // export.
      md += "\n_" + m.text + "_\n";
    }
  }
  return md;
}

}  // namespace velk::code
