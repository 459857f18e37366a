/*
 * Shapes the message list a chat-agent turn works with: it adds user text, picks how many earlier
 * turns fit, and condenses or cuts what has grown too long. Nearly all of it works only on its
 * arguments; the exception is one process-wide picture slot behind a mutex. Compression writes a
 * summary whose opening words the context estimate later recognises, so both take them from the
 * same templates. For the overwrite guard, a step's targets are compared with the paths named in
 * earlier inputs, and a path left over can be put into the refusal text.
 */
#include "agent/turn_messages.hpp"

#include "helpers/unicode.hpp"
#include "llm_client/messages.hpp"

#include <algorithm>
#include "agent/write_targets.hpp"

namespace velk::agent {

namespace {

constexpr std::size_t kMaxTalkImageBytes = 6'291'456;
constexpr auto kTalkImageLifetime = std::chrono::seconds(60);
// Also serves as a marker: shorten_tool_output skips a message that contains this text.
constexpr std::string_view kShortenedNote = "[shortened, read it again if you need it]";

// Counts code points in UTF-8 by skipping continuation bytes (10xxxxxx), so a three-byte "…"
// counts as 1.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Rounds down per message, not on the sum: three messages of 2 characters give 0, not 2.
std::uint64_t list_tokens(const std::vector<ChatMessage>& messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) total += estimated_tokens(m.content);
  return total;
}

// Each template must contain "{0}": summary_prefix cuts there and compress_steps puts the step
// lines there. Languages other than German get the English text.
std::string_view summary_template(i18n::Lang lang) {
  return lang == i18n::Lang::de ? "[Verlauf komprimiert] Bisherige Schritte:\n{0}\n\nMach mit dem Ziel weiter."
                                : "[History compressed] Steps so far:\n{0}\n\nContinue with the goal.";
}

std::string_view summary_prefix(i18n::Lang lang) {
  auto t = summary_template(lang);
  return t.substr(0, t.find("{0}"));
}

// The search resumes at the erased spot, because the following text has moved there. An empty
// `what` would match forever.
void remove_all(std::string& s, std::string_view what) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

std::string first_line(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

std::string strip_quotes(std::string_view word) {
  auto is_quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
  while (!word.empty() && is_quote(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_quote(word.back())) word.remove_suffix(1);
  return std::string(word);
}

// The texts of an earlier step's input that may name a file: the whole input, its write_file
// path and each of its words.
std::vector<std::string> named_paths(std::string_view input) {
  // For "a.md:::hi" this gives the whole input, then "a.md", then the single word "a.md:::hi".
  // Duplicates do no harm, since the result is only searched.
  std::vector<std::string> out;
  auto whole = helpers::trim(input);
  if (whole.empty()) return out;
  out.emplace_back(whole);
  if (auto sep = whole.find(":::"); sep != std::string_view::npos) out.emplace_back(helpers::trim(whole.substr(0, sep)));
  for (auto word : helpers::split_white_space(whole)) {
    auto w = strip_quotes(word);
    // A redirection or an option glued to its path ("<notes.md", "--file=notes.md").
    if (auto eq = w.find('='); eq != std::string::npos && w.starts_with('-')) w = w.substr(eq + 1);
    while (!w.empty() && (w.front() == '<' || w.front() == '>')) w.erase(0, 1);
    // A lone ">" is empty by now and names no file.
    if (!w.empty()) out.push_back(std::move(w));
  }
  return out;
}

}  // namespace

// ---- route markers, spoken parts, user notes --------------------------------------------------

std::string strip_route_markers(std::string_view text) {
  std::string s(text);
  for (std::string_view marker : {"[velk:talk]", "[velk:free]", "[velk:paid]"}) remove_all(s, marker);
  return std::string(helpers::trim(s));
}

std::string split_on_do(std::string_view part) {
  // The space after DO matters: a line starting with "DOS" is ordinary speech and stays.
  if (auto at = part.find("\nDO "); at != std::string_view::npos) return std::string(helpers::trim(part.substr(0, at)));
  if (helpers::trim_start(part).starts_with("DO ")) return {};
  return std::string(helpers::trim(part));
}

void merge_user_turns(std::vector<ChatMessage>& messages, std::string_view text, std::optional<std::string> image,
                      bool merge) {
  // An empty list or a last message of another role gets a new message even with `merge` set.
  if (merge && !messages.empty() && messages.back().role == "user") {
    auto& last = messages.back();
    last.content += "\n\n";
    last.content += text;
    // Without a new picture the message keeps the one it already had.
    if (image) last.image = std::move(image);
    return;
  }
  ChatMessage m;
  m.role = "user";
  m.content = std::string(text);
  m.image = std::move(image);
  messages.push_back(std::move(m));
}

TalkImageSlot::TalkImageSlot(Clock clock) : clock_(std::move(clock)) {}

void TalkImageSlot::store(std::string_view picture) {
  std::string_view kept = picture;
  // "data:image/png;base64,AAAA" becomes "AAAA"; text without a comma is kept whole.
  if (auto comma = picture.find(','); comma != std::string_view::npos) kept = picture.substr(comma + 1);
  auto now = clock_();
  std::lock_guard lock(mutex_);
  // The limit applies to the text as stored, so for base64 it counts encoded characters, not
  // decoded bytes.
  if (helpers::trim(kept).empty() || kept.size() > kMaxTalkImageBytes) {
    // Dropping the older picture too means a rejected one never leaves its predecessor to be taken
    // in its place.
    picture_.reset();
    return;
  }
  picture_ = std::string(kept);
  stored_at_ = now;
}

std::optional<std::string> TalkImageSlot::take() {
  auto now = clock_();
  std::optional<std::string> picture;
  std::chrono::steady_clock::time_point stored_at;
  {
    std::lock_guard lock(mutex_);
    // Swapping with the empty local clears the slot under the lock, so of two concurrent takers
    // only one gets the picture. One that has expired is removed as well.
    picture.swap(picture_);
    stored_at = stored_at_;
  }
  // At exactly 60 seconds the picture is already too old. If a store slips in after `now` was
  // read, the age is negative and the picture counts as fresh.
  if (!picture || now - stored_at >= kTalkImageLifetime) return std::nullopt;
  return picture;
}

namespace {
TalkImageSlot& talk_image_slot() {
  // Created on first use; C++ makes this initialisation thread-safe.
  static TalkImageSlot slot;
  return slot;
}
}  // namespace

void store_talk_image(std::string_view picture) { talk_image_slot().store(picture); }
std::optional<std::string> take_talk_image() { return talk_image_slot().take(); }

// ---- history window and compression ----------------------------------------------------------

std::uint64_t estimated_tokens(std::string_view text) { return char_count(text) / 3; }

HistoryWindow chat_history_window(const std::vector<ChatTurn>& turns, std::uint64_t token_budget,
                                  std::uint64_t message_limit) {
  HistoryWindow window;
  if (turns.empty()) return window;
  auto cost = [](const ChatTurn& t) {
    // A separate estimate from estimated_tokens: characters / 4 plus 8 per turn. Answer characters
    // past 1500 cost nothing, though the full answer is still sent: a prompt of 100 and an answer
    // of 4000 cost (100 + 1500) / 4 + 8 = 408.
    return (char_count(t.prompt) + std::min<std::size_t>(char_count(t.answer), 1500)) / 4 + 8;
  };
  // The newest turn is taken before any check, so it goes in even when it alone exceeds the budget
  // or the limit is below 2.
  std::size_t first_taken = turns.size() - 1;
  std::uint64_t running = cost(turns.back());
  while (first_taken > 0) {
    std::uint64_t taken = turns.size() - first_taken;
    std::uint64_t with_next = running + cost(turns[first_taken - 1]);
    // A turn becomes two messages, so one more turn needs room for 2 * taken + 2. With a limit of
    // 20, the tenth turn still fits (20 < 20 is false) and the eleventh does not (20 < 22). The
    // loop stops at the first turn that fails, which keeps the taken turns consecutive.
    if (with_next > token_budget || message_limit < 2 * taken + 2) break;
    running = with_next;
    --first_taken;
  }
  window.recent.assign(turns.begin() + static_cast<std::ptrdiff_t>(first_taken), turns.end());
  if (first_taken == 0) return window;

  std::string summary = "Earlier in this conversation (summary, oldest first):\n";
  std::size_t older = first_taken;
  if (older > 20) summary += "- \u2026 " + std::to_string(older - 20) + " earlier exchanges left out\n";
  // Only the 20 newest of the older turns get a line: with 25 older ones, i starts at 5.
  for (std::size_t i = older > 20 ? older - 20 : 0; i < older; ++i) {
    // Trimming comes first, so leading blank lines do not leave the prompt's line empty.
    std::string prompt = llm_client::truncate_chars(first_line(helpers::trim(turns[i].prompt)), 120);
    std::string answer = turns[i].answer;
    // Only the label goes; the space after it stays, which gives two spaces behind the arrow.
    remove_all(answer, "Final Answer:");
    summary += "- " + prompt + " \u2192 " + llm_client::truncate_chars(first_line(answer), 160) + "\n";
  }
  window.summary = std::move(summary);
  return window;
}

void compress_steps(std::vector<ChatMessage>& messages, std::size_t keep_leading, const std::vector<std::string>& step_log,
                    std::uint64_t history_budget, std::uint64_t& mark, i18n::Lang lang) {
  // The mark left by the last compression holds back the next one until the list has grown again.
  if (list_tokens(messages) <= std::max(mark, history_budget)) return;
  // With six or fewer messages after the leading ones there is no middle to replace; this also
  // keeps `end() - 6` within the list.
  if (messages.size() <= keep_leading + 6) return;
  // Copied before the resize below drops these messages from the list.
  std::vector<ChatMessage> tail(messages.end() - 6, messages.end());
  messages.resize(keep_leading);

  std::string lines;
  std::size_t from = step_log.size() > 40 ? step_log.size() - 40 : 0;
  for (std::size_t i = from; i < step_log.size(); ++i) {
    if (i > from) lines += '\n';
    lines += step_log[i];
  }
  std::string summary(summary_template(lang));
  summary.replace(summary.find("{0}"), 3, lines);
  ChatMessage note;
  note.role = "user";
  note.content = std::move(summary);
  messages.push_back(std::move(note));
  // The note has the user role, so unless the tail starts with an assistant message, a short
  // acknowledgement goes between them to keep the roles alternating.
  if (tail.front().role != "assistant") {
    ChatMessage ack;
    ack.role = "assistant";
    ack.content = lang == i18n::Lang::de ? "Thought: Verstanden, ich setze die Arbeit fort."
                                         : "Thought: Understood, I will continue the work.";
    messages.push_back(std::move(ack));
  }
  for (auto& m : tail) messages.push_back(std::move(m));
  // The next compression needs growth of more than a third of the budget: with a budget of 10, the
  // mark is the new estimate plus 3.
  mark = list_tokens(messages) + history_budget / 3;
}

ContextBreakdown context_breakdown(const std::vector<ChatMessage>& messages, std::uint64_t budget) {
  ContextBreakdown out;
  out.budget = budget;
  // Both languages are tried, because the list does not tell in which one its summary was written.
  auto en = summary_prefix(i18n::Lang::en);
  auto de = summary_prefix(i18n::Lang::de);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    std::uint64_t tokens = estimated_tokens(m.content);
    // Only a system message in first place counts as system; a later one falls through to
    // conversation.
    if (i == 0 && m.role == "system")
      out.system += tokens;
    else if (m.content.starts_with(en) || m.content.starts_with(de))
      out.history += tokens;
    else if (m.role == "user" && m.content.size() > 12 && m.content.starts_with("Observation: "))
      out.observations += tokens;
    else
      out.conversation += tokens;
  }
  return out;
}

std::vector<ChatMessage> merge_same_role_messages(const std::vector<ChatMessage>& messages) {
  std::vector<ChatMessage> out;
  for (const auto& m : messages) {
    // A message with a cached prefix stays separate whether it comes first or second.
    if (!out.empty() && out.back().role == m.role && m.role != "system" && out.back().cache_prefix == 0 &&
        m.cache_prefix == 0) {
      auto& prev = out.back();
      // A blank message adds neither text nor separator, but its image below still carries over.
      if (!helpers::trim(m.content).empty()) {
        if (!helpers::trim(prev.content).empty()) prev.content += "\n\n";
        prev.content += m.content;
      }
      if (m.image) prev.image = m.image;
      continue;
    }
    out.push_back(m);
  }
  return out;
}

// ---- tool output and the overwrite guard -----------------------------------------------------

void shorten_tool_output(std::vector<ChatMessage>& history, std::size_t first) {
  // Sizes are unsigned, so without this check the subtraction below would wrap round.
  if (history.size() < 6) return;
  std::size_t end = history.size() - 6;
  if (first >= end) return;
  auto candidate = [](const ChatMessage& m) {
    if (m.content.find(kShortenedNote) != std::string::npos) return false;
    // User messages other than observations, such as the task itself, are never cut.
    return m.role == "assistant" || (m.content.size() >= 11 && m.content.starts_with("Observation"));
  };
  // The first pass only adds up the gain, so below the threshold the history stays untouched.
  // Three observations of 1500 characters save 3 * 1260 = 3780 and stay; a fourth brings 5040 and
  // all four are cut.
  std::size_t saving = 0;
  for (std::size_t i = first; i < end; ++i) {
    if (!candidate(history[i])) continue;
    std::size_t chars = char_count(history[i].content);
    // Counts down to the 240 kept characters and leaves out the 44 that the ellipsis and note add
    // back.
    if (chars > 500) saving += chars - 240;
  }
  if (saving < 4000) return;
  for (std::size_t i = first; i < end; ++i) {
    auto& m = history[i];
    if (!candidate(m) || char_count(m.content) <= 500) continue;
    std::string head(helpers::trim_end(helpers::first_chars(m.content, 240)));
    m.content = head + " \u2026 " + std::string(kShortenedNote);
  }
}

std::vector<std::string> overwrite_targets(std::string_view tool, std::string_view input) {
  return agent::write_targets(tool, input);
}

std::vector<std::string> unread_overwrite_targets(const std::vector<std::string>& targets,
                                                  const std::vector<std::string>& earlier_inputs,
                                                  const PathNormaliser& normalise) {
  // Being named in an input is enough to count as read; this function cannot see whether the step
  // succeeded, so the caller must pass only inputs of steps that did.
  std::vector<std::string> read_paths;
  for (const auto& input : earlier_inputs)
    for (const auto& text : named_paths(input))
      if (auto path = normalise(text)) read_paths.push_back(std::move(*path));
  std::vector<std::string> out;
  for (const auto& target : targets) {
    auto path = normalise(target);
    if (!path) continue;
    // Compares whole normalised paths, so a file of the same name in another folder does not
    // count.
    if (std::find(read_paths.begin(), read_paths.end(), *path) != read_paths.end()) continue;
    out.push_back(std::move(*path));
  }
  return out;
}

std::string overwrite_refusal(std::string_view path, i18n::Lang lang) {
  const std::string_view text = i18n::pick(
      "Not run: {} already exists and has content you have not read in this task. Read it first with read_file and "
      "work with what is really in it. Replace it only if the task asks for that, and never with sample data.",
      "Nicht ausgeführt: {} gibt es schon, und du hast den Inhalt in dieser Aufgabe noch nicht gelesen. Lies die Datei "
      "zuerst mit read_file und arbeite mit ihrem echten Inhalt. Ersetze sie nur, wenn die Aufgabe das verlangt, und "
      "nie durch Beispieldaten.",
      "No ejecutado: {} ya existe y no has leído su contenido en esta tarea. Léelo primero con read_file y trabaja con "
      "lo que contiene de verdad. Sustitúyelo solo si la tarea lo pide, y nunca con datos de ejemplo.",
      lang);
  std::string out(text);
  // Each translation must contain "{}": otherwise find gives npos and replace throws.
  out.replace(out.find("{}"), 2, path);
  return out;
}

}  // namespace velk::agent
