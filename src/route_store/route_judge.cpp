/*
 * Turns judgements and task outcomes into JSON objects and appends each as one line to a log file.
 * Both log functions only build the object; append does the file work. It holds one process-wide
 * mutex while it looks up the path, trims the file and writes, because trimming reads and rewrites
 * the whole file and a line added in between would be lost. Open and trim errors are not reported
 * to the caller.
 */
#include "route_store/route_judge.hpp"

#include "helpers/unicode.hpp"
#include "json/json.hpp"
#include "route_store/files.hpp"
#include "route_store/times.hpp"
#include "util/atomic_write.hpp"
#include "util/paths.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <vector>

namespace velk::route_judge {

namespace {

std::mutex& append_lock() {
  static std::mutex m;
  return m;
}
route_store::FileLocation g_file("route_judge.jsonl");

// The decoder's U+FFFD result counts as an error unless the input really holds that character,
// spelled out as the three bytes EF BF BD. Without that exception a log that legitimately contains
// U+FFFD could not be trimmed.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    char32_t c = helpers::decode_char(s, i, len);
    if (c == U'\uFFFD' && !(len == 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) return false;
    i += len;
  }
  return true;
}

// Must run under the append lock. A missing, unreadable or non-UTF-8 file is left as it is, and
// the append then goes ahead on the untrimmed file.
void trim_if_large(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size <= kTrimAbove) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad() || !valid_utf8(text)) return;
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view line(text.data() + start, end - start);
    // The views point into text, so text must outlive lines. Dropping the CR means the kept half
    // is rewritten with plain LF endings.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::size_t n = lines.size();
  std::string out;
  // Rounds in favour of keeping: 5 lines start at index 2 and keep 3, and a single line starts at
  // index 0 and stays.
  for (std::size_t i = n / 2; i < n; ++i) {
    out.append(lines[i]);
    out.push_back('\n');
  }
  (void)util::write_atomic(path, out);
}

// A last line without a newline still counts: "a\nb\n" and "a\nb" both give 2, and empty text
// gives 0.
std::uint64_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : text)
    if (c == '\n') ++n;
  return text.back() == '\n' ? n : n + 1;
}

std::string now_local() { return route_store::rfc3339_local(std::chrono::system_clock::now()); }

}  // namespace

std::filesystem::path file_path() { return g_file.get(); }
void set_file_path(std::optional<std::filesystem::path> path) { g_file.set(std::move(path)); }

void append(const nlohmann::json& line) {
  std::string text = json::dump(line) + "\n";
  std::lock_guard lock(append_lock());
  auto path = file_path();
  trim_if_large(path);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) return;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void log_judgement(std::string_view judge_id, std::string_view purpose, std::string_view task,
                   std::optional<std::pair<std::uint8_t, std::string>> rules, const std::optional<Verdict>& verdict,
                   std::string_view judge_model, std::uint64_t elapsed_ms) {
  nlohmann::json line;
  line["at"] = now_local();
  line["chars"] = helpers::char_count(task);
  line["id"] = std::string(judge_id);
  if (verdict) {
    line["judge"] = {{"kind", verdict->kind}, {"model", verdict->model}, {"reason", verdict->reason},
                     {"tier", verdict->tier}};
  } else {
    // An absent verdict is written as null, not left out, so each judgement line has the same
    // keys.
    line["judge"] = nullptr;
  }
  line["judge_model"] = std::string(judge_model);
  line["lines"] = line_count(task);
  line["ms"] = elapsed_ms;
  line["purpose"] = std::string(purpose);
  if (rules) {
    line["rules"] = {{"kind", rules->second}, {"tier", rules->first}};
  } else {
    line["rules"] = nullptr;
  }
  append(line);
}

void log_escalation(std::string_view judge_id, std::string_view outcome, std::uint8_t tier, std::string_view model,
                    std::uint32_t escalations, std::uint32_t steps) {
  // Without an id the outcome could not be matched to a judgement line, so nothing is written.
  if (judge_id.empty()) return;
  nlohmann::json line = {{"at", now_local()},          {"escalations", escalations}, {"id", std::string(judge_id)},
                         {"model", std::string(model)}, {"outcome", std::string(outcome)}, {"steps", steps},
                         {"tier", tier}};
  append(line);
}

}  // namespace velk::route_judge
