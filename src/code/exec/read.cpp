/*
 * Reads files for the model by running short shell scripts in the sandbox. Most scripts print a
 * first line starting with "@@", which tells the outcome or carries figures such as the line
 * count; the content follows after it. read_tool picks the picture, PDF, notebook or plain text
 * path by the file's ending. Text and notebook reads also store the file's modification time in
 * the session, and write, edit and patch later compare against it.
 */
#include "code/exec/read.hpp"

#include <charconv>

#include <fmt/format.h>

#include "code/exec/common.hpp"
#include "code/mod/paths.hpp"
#include "code/mod/sandbox.hpp"
#include "code/mod/window_files.hpp"
#include "code/tools/text_helpers.hpp"
#include "code/tools/lines.hpp"

namespace velk::code::exec {
namespace {

// The byte limit, 20 MiB, for each whole file read by read_whole_text; despite the name it covers
// the files that write, edit and patch load as well.
constexpr std::uint64_t kNotebookLimit = 20'971'520;

// Accepts surrounding blanks and one leading plus, which from_chars itself does not take. The
// whole text must be used up, so "12a", "-3", an empty text and a number beyond 64 bits all give
// none.
std::optional<std::uint64_t> unsigned_number(std::string_view text) {
  text = helpers::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Refuses what does not fit 32 bits; a plain cast would turn 4294967296 into page 0.
std::optional<std::uint32_t> page_number(std::string_view text) {
  auto v = unsigned_number(text);
  if (!v || *v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// A notebook keeps a cell's source as one string or as a list of lines that carry their own
// newlines, so the parts are joined without a separator.
std::string joined_strings(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  std::string out;
  if (value.is_array()) {
    for (const Json& e : value) {
      if (e.is_string()) out += e.get<std::string>();
    }
  }
  return out;
}

std::string file_missing(std::string_view path) { return "File does not exist: " + std::string(path); }

ToolOutput read_picture(TurnContext& ctx, const std::string& resolved, std::string_view written) {
  std::string f = q(resolved);
  // Without the callback the model counts as unable to see pictures.
  bool sees = ctx.model_sees_pictures && ctx.model_sees_pictures();
  if (!sees) {
    // The "[0]" takes the first frame of an animated picture. If identify is absent or fails, file
    // describes the picture instead.
    auto out = sandbox_sh(*ctx.sandbox,
                          "identify -format '%wx%h %m' " + f + "'[0]' 2>/dev/null || file -b " + f, 30);
    std::string info = out ? trimmed(*out) : std::string();
    return {std::string(written) + " is a picture (" + info + "). This model cannot see pictures.", true};
  }
  std::string script = "f=" + f + "\n";
  script += "[ -f \"$f\" ] || { echo '@@NOFILE'; exit 0; }\n";
  script += "command -v convert >/dev/null 2>&1 || { echo '@@NOTOOL'; exit 0; }\n";
  script += "echo \"@@INFO $(identify -format '%wx%h %m' \"$f[0]\" 2>/dev/null)\"\n";
  // The ">" makes both steps shrink only. A 3136x1568 picture becomes 1568x784, which is 1229312
  // pixels and still over 1150000, so the second step brings it to about 1516x758. The base64 has
  // no line breaks, so everything after the first newline is the picture.
  script += "convert \"$f[0]\" -resize '1568x1568>' -resize '1150000@>' png:- 2>/dev/null | base64 -w0";
  auto out = sandbox_sh(*ctx.sandbox, script, 60);
  if (!out) return {out.error(), false};
  if (out->starts_with("@@NOFILE")) return {file_missing(resolved), false};
  if (out->starts_with("@@NOTOOL")) {
    return {"Pictures are read with ImageMagick: install it first (sudo apt-get install -y imagemagick), then read "
            "again.",
            false};
  }
  auto nl = out->find('\n');
  std::string picture = nl == std::string::npos ? std::string() : trimmed(std::string_view(*out).substr(nl + 1));
  // The error output of convert is thrown away, so a failed conversion shows only as missing or
  // very short data.
  if (nl == std::string::npos || picture.size() < 100) return {resolved + " could not be read as a picture.", false};
  std::string_view info_line = std::string_view(*out).substr(0, nl);
  if (info_line.starts_with("@@INFO")) info_line.remove_prefix(6);
  std::string info = trimmed(info_line);
  ctx.set_picture(std::move(picture));
  return {"Picture " + std::string(written) + " (" + info + ") \u2013 it comes with the next message.", true};
}

ToolOutput read_pdf(TurnContext& ctx, const std::string& resolved, std::string_view pages_value) {
  auto pages = parse_pages(pages_value);
  if (!pages) return {pages.error(), false};
  auto [first, last] = *pages;
  std::string script = "f=" + q(resolved) + "\n";
  script += "[ -f \"$f\" ] || { echo '@@NOFILE'; exit 0; }\n";
  script += "command -v pdftotext >/dev/null 2>&1 || { echo '@@NOTOOL'; exit 0; }\n";
  script += "echo \"@@PAGES $(pdfinfo \"$f\" 2>/dev/null | awk '/^Pages:/ {print $2}')\"\n";
  // The byte limit keeps a long document from flooding the output, but it can split a character at
  // the end, which is why the text goes through lossy_utf8 below.
  script += fmt::format("pdftotext -layout -f {} -l {} \"$f\" - 2>&1 | head -c 400000", first, last);
  auto out = sandbox_sh(*ctx.sandbox, script, 60);
  if (!out) return {out.error(), false};
  if (out->starts_with("@@NOFILE")) return {file_missing(resolved), false};
  if (out->starts_with("@@NOTOOL")) {
    return {"PDFs are read with poppler-utils: install it first (sudo apt-get install -y poppler-utils), then read "
            "again.",
            false};
  }
  auto nl = out->find('\n');
  std::string_view head = std::string_view(*out).substr(0, nl);
  if (head.starts_with("@@PAGES")) head.remove_prefix(7);
  // Without a page count the total is 0, and the note about further pages is then left out.
  std::uint32_t total = page_number(head).value_or(0);
  std::uint32_t shown_last = std::min(last, std::max(first, total));
  std::string_view rest = nl == std::string::npos ? std::string_view() : std::string_view(*out).substr(nl + 1);
  std::string text = tools::cut_middle(lossy_utf8(rest), 60000);
  if (helpers::trim(text).empty()) {
    text = "(no text on these pages \u2013 it may be a scan; open it on the desktop to look at it)";
  }
  if (last < total) {
    // Pages 1-5 of a 12-page file suggest "6-12": the next range starts after the last page shown
    // and ends after at most 20 pages or at the end of the file.
    text += fmt::format("\n[pages {}\u2013{} of {}; read on with pages=\"{}-{}\"]", first, shown_last, total,
                        shown_last + 1, std::min(shown_last + 20, total));
  }
  return {std::move(text), true};
}

ToolOutput read_notebook(TurnContext& ctx, const std::string& resolved, std::string_view written) {
  auto text = read_whole_text(*ctx.sandbox, resolved);
  if (!text) return {text.error(), false};
  if (!*text) return {file_missing(written), false};
  auto rendered = render_notebook(**text);
  if (!rendered) return {rendered.error(), false};
  auto times = file_mtimes(*ctx.sandbox, {resolved});
  // Lets a later change pass the guard. An edit must match the notebook's raw JSON, though, not
  // the rendered text returned here.
  if (auto it = times.find(resolved); it != times.end()) record_read_time(ctx, resolved, it->second);
  return {std::move(*rendered), true};
}

}  // namespace

std::optional<std::string> image_mime(std::string_view path) { return code::image_mime(path); }

std::expected<TextWindow, std::string> read_file(Sandbox& sandbox, std::string_view resolved, std::uint64_t offset,
                                                 std::uint64_t limit) {
  std::uint64_t start = offset == 0 ? 1 : offset;
  std::uint64_t count = std::min<std::uint64_t>(limit == 0 ? 1 : limit, 5000);
  std::uint64_t end = start + count - 1;
  std::string script = "f=" + q(resolved) + "\n";
  script += "[ -e \"$f\" ] || { echo '@@NOFILE'; exit 0; }\n";
  script += "if [ -d \"$f\" ]; then echo '@@DIR'; ls -la \"$f\" | head -200; exit 0; fi\n";
  // grep -I treats a binary file as having no match. An empty file has none either, so it is
  // tested for first.
  script += "if [ ! -s \"$f\" ] || grep -qI . \"$f\"; then\n";
  script += "  echo \"@@TOTAL $(wc -l < \"$f\")|$(stat -c %y \"$f\")\"\n";
  // awk stops right after the last wanted line instead of reading a large file to its end, and
  // cuts each line to 2000 characters.
  script += fmt::format(
      "  awk -v s={} -v e={} 'NR > e {{ exit }} NR >= s {{ printf \"%6d\\t%s\\n\", NR, substr($0, 1, 2000) }}' \"$f\"\n",
      start, end);
  script += "else\n  printf '@@BINARY\\n'; file -b \"$f\"\nfi";
  auto out = sandbox_sh(sandbox, script, 30);
  if (!out) return std::unexpected(out.error());
  std::string_view all = *out;
  if (all.starts_with("@@NOFILE")) return std::unexpected(file_missing(resolved));
  // Directories and binary files come back with an empty time, so read_tool stores no read time
  // for them.
  if (all.starts_with("@@DIR\n")) return TextWindow{std::string(resolved) + " is a directory:\n" + std::string(all.substr(6)), ""};
  if (all.starts_with("@@BINARY\n")) {
    return TextWindow{std::string(resolved) + " is a binary file (" + trimmed(all.substr(9)) + ")", ""};
  }
  auto nl = all.find('\n');
  std::string_view header = all.substr(0, nl);
  std::string_view numbered = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
  while (header.starts_with("@@TOTAL")) header.remove_prefix(7);
  auto bar = header.find('|');
  std::uint64_t total = unsigned_number(header.substr(0, bar)).value_or(0);
  std::string mtime = bar == std::string_view::npos ? std::string() : trimmed(header.substr(bar + 1));
  // wc counts newlines, so a single line without a final newline gives a total of 0 as well; only
  // when no numbered line came either is the file empty.
  std::string text = total == 0 && numbered.empty() ? std::string("(empty file)") : tools::cut_middle(numbered, 60000);
  if (end < total) text += fmt::format("\n[lines {}\u2013{} of {}; read on with offset=\"{}\"]", start, end, total, end + 1);
  return TextWindow{std::move(text), std::move(mtime)};
}

// Paths that are missing or not regular files are simply absent from the map, and a failed script
// gives an empty one, so callers must look a path up before using its time.
std::map<std::string, std::string> file_mtimes(Sandbox& sandbox, const std::vector<std::string>& paths) {
  std::map<std::string, std::string> times;
  if (paths.empty()) return times;
  std::string list;
  for (const std::string& p : paths) list += " " + q(p);
  // The time must have the same form as in read_file, since the guard compares the two as strings.
  // The final true keeps a missing last file from making the script's exit status a failure.
  std::string script = "for f in" + list + "; do [ -f \"$f\" ] && printf '%s|%s\\n' \"$f\" \"$(stat -c %y \"$f\")\"; done; true";
  auto out = sandbox_sh(sandbox, script, 20);
  if (!out) return times;
  for (std::string_view line : helpers::split_lines(*out)) {
    auto bar = line.find('|');
    if (bar == std::string_view::npos) continue;
    times[std::string(line.substr(0, bar))] = trimmed(line.substr(bar + 1));
  }
  return times;
}

// Three outcomes: the text, success with none for a missing file, or an error. Callers must check
// both layers.
std::expected<std::optional<std::string>, std::string> read_whole_text(Sandbox& sandbox, std::string_view resolved) {
  auto bytes = sandbox.read_file(resolved, kNotebookLimit);
  if (!bytes) {
    if (bytes.error().kind == FileReadError::Kind::missing) return std::optional<std::string>();
    return std::unexpected(std::move(bytes.error().text));
  }
  // If the conversion alters anything, the bytes were not valid UTF-8. Such a file is refused,
  // because an edit would write the altered text back.
  if (lossy_utf8(*bytes) != *bytes) return std::unexpected(std::string(resolved) + " is not a UTF-8 text file");
  return std::optional<std::string>(std::move(*bytes));
}

// Gives a range of at most 20 pages: an empty value means 1 to 20, "3" means 3 to 3, and "5-40" is
// shortened to 5 to 24. "3-", "-5", page 0 and a backward range are refused.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> parse_pages(std::string_view value) {
  std::string v = trimmed(value);
  if (v.empty()) return std::pair<std::uint32_t, std::uint32_t>{1, 20};
  auto dash = v.find('-');
  std::string_view a = dash == std::string::npos ? std::string_view(v) : std::string_view(v).substr(0, dash);
  std::string_view b = dash == std::string::npos ? std::string_view(v) : std::string_view(v).substr(dash + 1);
  auto first = page_number(a);
  auto last = page_number(b);
  if (!first || !last || helpers::trim(a).empty() || helpers::trim(b).empty()) return std::unexpected("pages: " + v);
  if (*first < 1 || *last < *first) return std::unexpected("pages: " + v + " (e.g. \"3\" or \"1-5\")");
  // Added in 64 bits, so that a first page near the 32-bit limit does not wrap round.
  std::uint32_t shown_last = static_cast<std::uint32_t>(std::min<std::uint64_t>(*last, std::uint64_t{*first} + 19));
  return std::pair<std::uint32_t, std::uint32_t>{*first, shown_last};
}

std::expected<std::string, std::string> render_notebook(std::string_view json_text) {
  Json doc;
  try {
    doc = Json::parse(json_text);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("not a notebook: ") + e.what());
  }
  if (!doc.is_object() || !doc.contains("cells") || !doc["cells"].is_array()) {
    return std::unexpected("not a notebook: no cells");
  }
  std::string out;
  std::size_t number = 0;
  for (const Json& cell : doc["cells"]) {
    ++number;
    std::string type = "code";
    std::string source;
    std::string outputs;
    bool has_outputs = false;
    // A cell that is not an object still gets its heading, as an empty code cell, so the numbers
    // match the positions in the file.
    if (cell.is_object()) {
      if (auto t = cell.find("cell_type"); t != cell.end() && t->is_string()) type = t->get<std::string>();
      if (auto s = cell.find("source"); s != cell.end()) source = joined_strings(*s);
      if (auto o = cell.find("outputs"); o != cell.end() && o->is_array() && !o->empty()) {
        has_outputs = true;
        for (const Json& each : *o) {
          if (!outputs.empty()) outputs += '\n';
          outputs += code::tools::notebook_output_text(each);
        }
      }
    }
    if (number > 1) out += "\n\n";
    out += fmt::format("\u2500\u2500 cell {} ({}) \u2500\u2500\n", number, type) + source;
    // Each cell's output is cut on its own first, so that one long output does not use up the room
    // of the whole notebook.
    if (has_outputs) out += "\n\u2500\u2500 output \u2500\u2500\n" + tools::cut_middle(outputs, 2000);
  }
  return tools::cut_middle(out, 60000);
}

void record_read_time(TurnContext& ctx, const std::string& resolved, const std::string& mtime) {
  ctx.store.update(ctx.session_id, [&](CodeSession& s) { s.read_times[resolved] = mtime; });
}

// Relative and empty paths are resolved in the project folder; an absolute path is used as
// written.
ToolOutput read_tool(TurnContext& ctx, const ToolCall& call) {
  std::string written = tools::path_attr(call);
  std::string resolved = written;
  if (written.empty() || !written.starts_with('/')) {
    auto inside = resolve_in_folder(ctx.project, written);
    if (!inside) return {inside.error(), false};
    resolved = *inside;
  }
  // Lower case serves only the test of the ending; the file is opened under its real name.
  std::string lower = helpers::to_lower(resolved);
  // An SVG is text, so it goes on to the plain text path, where it can be read and then edited.
  if (auto mime = image_mime(lower); mime && *mime != "image/svg+xml") return read_picture(ctx, resolved, written);
  if (lower.ends_with(".pdf")) return read_pdf(ctx, resolved, tools::attr(call, "pages"));
  if (lower.ends_with(".ipynb")) return read_notebook(ctx, resolved, written);
  auto window = read_file(*ctx.sandbox, resolved, tools::attr_num(call, "offset").value_or(1),
                          tools::attr_num(call, "limit").value_or(2000));
  if (!window) return {window.error(), false};
  // Reading a few lines is enough: the time stored is that of the whole file, so the guard then
  // lets any part of it be changed.
  if (!window->mtime.empty()) record_read_time(ctx, resolved, window->mtime);
  return {std::move(window->text), true};
}

}  // namespace velk::code::exec
