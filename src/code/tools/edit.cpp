/*
 * Applies old/new pairs one after another to a copy of a file's text. For each pair `apply_pair`
 * tries an exact match, then the unescaped text, then whole lines compared trimmed and by words,
 * and last a fuzzy block. The first two replace just the matched text; the line and fuzzy stages
 * rebuild the text through `replace_lines`, which also shifts the indentation. Those later stages
 * work on views into the current text and the old text, so both strings must stay alive and
 * unchanged until the result is built.
 */
#include "code/tools/edit.hpp"

#include "diff/myers.hpp"
#include "helpers/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include "code/tools/lines.hpp"

namespace velk::code::tools {

namespace {

using helpers::trim;

// `from` must not be empty, or the search would stay at one place forever; `apply_pair` deals with
// an empty old text before it gets here. Inserted text is not searched again, and matches do not
// overlap: "aa" to "b" turns "aaa" into "ba".
std::string replace_every(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t copied = 0, at = 0;
  while ((at = text.find(from, at)) != std::string_view::npos) {
    out.append(text.substr(copied, at - copied));
    out.append(to);
    at += from.size();
    copied = at;
  }
  out.append(text.substr(copied));
  return out;
}

// Steps over each match just as `replace_every` does, so a count of 1 means exactly one
// replacement. `what` must not be empty here either.
std::size_t count_occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Split at the line ending; a final line ending gives a last, empty line.
std::vector<std::string_view> split_at(std::string_view text, std::string_view ending) {
  // The pieces point into `text` and are valid only as long as it is. There is at least one piece,
  // even for an empty text.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t at = text.find(ending); at != std::string_view::npos; at = text.find(ending, start)) {
    out.push_back(text.substr(start, at - start));
    start = at + ending.size();
  }
  out.push_back(text.substr(start));
  return out;
}

std::string join(const std::vector<std::string_view>& lines, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The separator stands between lines only, so joining with the same ending undoes `split_at`.
    if (i) out.append(sep);
    out.append(lines[i]);
  }
  return out;
}

std::string_view leading_space(std::string_view line) { return line.substr(0, line.size() - helpers::trim_start(line).size()); }

// Similarity is counted in characters and not in bytes, so one wrong letter weighs the same in
// every script. `len` is set by the decoder and moves the index on.
std::u32string to_chars(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) out.push_back(helpers::decode_char(s, i, len));
  return out;
}

// Runs of `n` file lines whose lines all equal the old lines under `same`.
template <class Same>
std::vector<std::size_t> matching_runs(const std::vector<std::string_view>& file, const std::vector<std::string_view>& old,
                                       Same same) {
  // Runs may overlap: the old lines a, a in a file of a, a, a start at 0 and at 1, which counts as
  // two places. Empty old lines would match everywhere, so the caller refuses them beforehand.
  std::vector<std::size_t> starts;
  if (old.size() > file.size()) return starts;
  for (std::size_t s = 0; s + old.size() <= file.size(); ++s) {
    bool all = true;
    for (std::size_t j = 0; j < old.size() && all; ++j) all = same(file[s + j], old[j]);
    if (all) starts.push_back(s);
  }
  return starts;
}

// One block of the file that might be the old text. Its length can differ from that of the old
// text.
struct Candidate {
  std::size_t first = 0, last = 0;  // line indices, inclusive
  float similarity = 0;             // below kFuzzyMinSimilarity - kFuzzyLead it is only a bound
};

// Blocks whose trimmed first and last lines equal the old text's, of about the old text's length,
// ranked by the similarity of their middles (2·common characters / all characters).
std::vector<Candidate> fuzzy_candidates(const std::vector<std::string_view>& trimmed_file,
                                        const std::vector<std::string_view>& old_lines) {
  const std::size_t n = old_lines.size();
  // The allowed difference in length: 10 old lines may match blocks of 7 to 13, and 40 old lines
  // blocks of 30 to 50.
  const std::size_t slack = n < 16 ? 3 : n / 4;
  // A block needs a first line, a last line and something between them. The comparison with
  // `slack` keeps the unsigned subtraction from wrapping.
  const std::size_t min_len = std::max<std::size_t>(3, n > slack ? n - slack : 0);
  const std::size_t max_len = n + slack;
  const std::string_view head = trim(old_lines.front()), tail = trim(old_lines.back());
  std::vector<std::string_view> old_middle;
  for (std::size_t j = 1; j + 1 < n; ++j) old_middle.push_back(trim(old_lines[j]));
  // Both middles are joined with a plain line feed, whatever the file uses, so line endings do not
  // affect the similarity.
  const std::u32string old_chars = to_chars(join(old_middle, "\n"));

  std::vector<Candidate> out;
  const std::size_t f = trimmed_file.size();
  for (std::size_t s = 0; s < f; ++s) {
    if (trimmed_file[s] != head) continue;
    // One start can give several candidates when the last line occurs more than once in reach.
    // They compete with each other for the lead like blocks elsewhere.
    for (std::size_t len = min_len; len <= max_len && s + len <= f; ++len) {
      std::size_t e = s + len - 1;
      if (trimmed_file[e] != tail) continue;
      std::vector<std::string_view> middle(trimmed_file.begin() + static_cast<std::ptrdiff_t>(s + 1),
                                           trimmed_file.begin() + static_cast<std::ptrdiff_t>(e));
      const std::u32string chars = to_chars(join(middle, "\n"));
      const std::size_t total = old_chars.size() + chars.size();
      // Two empty middles have no characters to compare and count as equal; this also avoids a
      // division by zero.
      float similarity = 1.0f;
      if (total > 0) {
        // Only similarities that can decide (at least the bound minus the lead) are worked out
        // exactly; a lower one is recorded as 0.
        const float floor_sim = kFuzzyMinSimilarity - kFuzzyLead;
        // With 100 characters in both middles together and a floor of 0.7, the distance may be at
        // most 30. A distance of 20 leaves (100 - 20) / 2 = 40 common characters and a similarity
        // of 2 * 40 / 100 = 0.8. Recording 0 beyond the bound changes no decision: a block of 0.8
        // or more leads anything below 0.7 by more than 0.1.
        auto max_d = static_cast<std::size_t>(std::floor(static_cast<double>(total) * (1.0 - floor_sim)));
        auto d = diff::bounded_distance(old_chars, chars, max_d);
        similarity = d ? 2.0f * static_cast<float>((total - *d) / 2) / static_cast<float>(total) : 0.0f;
      }
      out.push_back({s, e, similarity});
    }
  }
  // The stable sort keeps equally similar blocks in file order, so the message lists them from top
  // to bottom.
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.similarity > b.similarity; });
  return out;
}

// Adds up to two hints to the message: fuzzy blocks that came close, and the stretch of the file
// with the most equal lines.
std::string not_found_message(std::string_view label, const std::vector<std::string_view>& file_lines,
                              const std::vector<std::string_view>& old_lines, const std::vector<Candidate>& candidates) {
  std::string out = fmt::format(
      "The <old> text{} was not found in the file. Read the file again and copy the exact lines.", label);
  const float floor_sim = kFuzzyMinSimilarity - kFuzzyLead;
  std::string close;
  std::size_t listed = 0;
  for (const auto& c : candidates) {
    // The candidates are sorted from best to worst, so the first one below the floor ends the
    // list.
    if (c.similarity < floor_sim || listed == 5) break;
    close += fmt::format("\n  lines {}-{}: similarity {:.2f}", c.first + 1, c.last + 1, c.similarity);
    ++listed;
  }
  if (!close.empty())
    out += fmt::format(
        "\nPlaces that come close but were not changed (a loose match needs a similarity of at least {:.2f} and a lead "
        "of more than {:.2f} over any other place):{}",
        kFuzzyMinSimilarity, kFuzzyLead, close);

  const std::size_t n = old_lines.size();
  // Limits the work: at most about 20,000 windows of 80 lines, or 1.6 million comparisons.
  if (file_lines.size() > 20'000 || n < 1 || n > 80 || file_lines.size() < n) return out;
  std::size_t best_score = 0, best_start = 0;
  for (std::size_t s = 0; s + n <= file_lines.size(); ++s) {
    std::size_t score = 0;
    for (std::size_t j = 0; j < n; ++j) {
      std::string_view o = trim(old_lines[j]);
      // Blank lines earn no score, otherwise a stretch of empty lines could look similar.
      if (!o.empty() && o == trim(file_lines[s + j])) ++score;
    }
    // Only a strictly better score wins, so the earliest of equal windows is shown.
    if (score > best_score) {
      best_score = score;
      best_start = s;
    }
  }
  if (best_score == 0) return out;
  out += fmt::format("\nMost similar lines in the file ({} of {} lines equal):\n", best_score, n);
  for (std::size_t j = 0; j < n; ++j) {
    if (j) out += '\n';
    out += fmt::format("{:>6}\t{}", best_start + j + 1, file_lines[best_start + j]);
  }
  return out;
}

std::expected<std::string, std::string> apply_pair(const std::string& current, const EditPair& pair, bool replace_all,
                                                   std::string_view label) {
  if (pair.old_text.empty()) {
    // An empty old text is accepted for an empty file only, whose whole text then becomes the new
    // one.
    if (current.empty()) return pair.new_text;
    return std::unexpected(fmt::format("Empty <old> text{}: to create or replace a whole file use <write>.", label));
  }
  // A single CRLF anywhere makes the whole file count as CRLF.
  const bool crlf = current.find("\r\n") != std::string::npos;
  const std::string_view ending = crlf ? "\r\n" : "\n";
  std::string old_text = pair.old_text, new_text = pair.new_text;
  // An old text that already has CRLF is left alone; converting it would turn each "\r\n" into
  // "\r\r\n".
  if (crlf && old_text.find("\r\n") == std::string::npos) {
    old_text = replace_every(old_text, "\n", "\r\n");
    new_text = replace_every(new_text, "\n", "\r\n");
  }

  // `replace_all` matters in this exact stage only; every later stage needs one clear place.
  if (std::size_t count = count_occurrences(current, old_text); count == 1 || (count > 1 && replace_all)) {
    return replace_every(current, old_text, new_text);
  } else if (count > 1) {
    return std::unexpected(fmt::format(
        "The <old> text{} occurs {} times. Add surrounding lines so it is unique, or set replace_all=\"true\".", label,
        count));
  }

  // Skipped when unescaping changes nothing. Several hits are not refused here but fall through to
  // the line stages. The new text is unescaped as well, since it was written in the same style.
  if (std::string unescaped = unescape_edit_text(old_text); unescaped != old_text) {
    if (count_occurrences(current, unescaped) == 1) return replace_every(current, unescaped, unescape_edit_text(new_text));
  }

  const auto file_lines = split_at(current, ending);
  auto old_lines = split_at(old_text, ending);
  while (!old_lines.empty() && trim(old_lines.back()).empty()) old_lines.pop_back();
  // Blank lines at both ends of the old text are dropped, so a trailing line ending does not
  // demand an empty line in the file. Blank file lines around the match stay as they are.
  std::size_t lead = 0;
  while (lead < old_lines.size() && trim(old_lines[lead]).empty()) ++lead;
  old_lines.erase(old_lines.begin(), old_lines.begin() + static_cast<std::ptrdiff_t>(lead));
  if (old_lines.empty()) return std::unexpected(fmt::format("The <old> text{} was not found.", label));
  const std::size_t n = old_lines.size();

  auto several = [&](std::size_t count) {
    return std::unexpected(
        fmt::format("The <old> text{} matches {} places. Add surrounding lines so it is unique.", label, count));
  };
  auto trimmed_equal = [](std::string_view a, std::string_view b) { return trim(a) == trim(b); };
  // Stage 0 compares trimmed lines, stage 1 compares words. The looser stage runs only if the
  // stricter one found nothing, and several hits in either end the search.
  for (int stage = 0; stage < 2; ++stage) {
    auto runs = stage == 0 ? matching_runs(file_lines, old_lines, trimmed_equal) : matching_runs(file_lines, old_lines, same_words);
    if (runs.size() == 1) return replace_lines(file_lines, old_lines, new_text, ending, runs.front(), n);
    if (runs.size() > 1) return several(runs.size());
  }

  std::vector<Candidate> candidates;
  if (n >= 3) {
    std::vector<std::string_view> trimmed_file;
    trimmed_file.reserve(file_lines.size());
    for (auto line : file_lines) trimmed_file.push_back(trim(line));
    candidates = fuzzy_candidates(trimmed_file, old_lines);
    // Similarities of 0.95 and 0.84 are far enough apart; 0.95 and 0.90 are not, and the edit is
    // refused.
    if (!candidates.empty() && candidates.front().similarity >= kFuzzyMinSimilarity &&
        (candidates.size() == 1 || candidates.front().similarity - candidates[1].similarity > kFuzzyLead)) {
      const Candidate& c = candidates.front();
      return replace_lines(file_lines, old_lines, new_text, ending, c.first, c.last - c.first + 1);
    }
  }
  return std::unexpected(not_found_message(label, file_lines, old_lines, candidates));
}

}  // namespace

// Each pass works on the result of the one before. The double backslash comes last, so a backslash
// it produces is not read as the start of another escape.
std::string unescape_edit_text(std::string_view text) {
  std::string out = replace_every(text, "\\n", "\n");
  out = replace_every(out, "\\t", "\t");
  out = replace_every(out, "\\\"", "\"");
  out = replace_every(out, "\\'", "'");
  out = replace_every(out, "\\`", "`");
  return replace_every(out, "\\\\", "\\");
}

// Only the amount of white space is ignored, not whether there is any: "x = 1" and "x  =  1" are
// equal, "x=1" is not.
bool same_words(std::string_view a, std::string_view b) {
  return helpers::split_white_space(a) == helpers::split_white_space(b);
}

std::string replace_lines(const std::vector<std::string_view>& file_lines, const std::vector<std::string_view>& old_lines,
                          std::string_view new_text, std::string_view line_ending, std::size_t first, std::size_t count) {
  // Both indents fall back to empty when there is no such line, so `first` may lie at the end of
  // the file.
  const std::string_view file_indent = first < file_lines.size() ? leading_space(file_lines[first]) : std::string_view();
  const std::string_view old_indent = old_lines.empty() ? std::string_view() : leading_space(old_lines.front());
  std::string out;
  bool first_piece = true;
  // The ending goes before each line except the first. A final line ending of the file survives
  // because `split_at` gave it an empty last line.
  auto line = [&](std::string_view text) {
    if (!first_piece) out.append(line_ending);
    first_piece = false;
    out.append(text);
  };
  for (std::size_t i = 0; i < first && i < file_lines.size(); ++i) line(file_lines[i]);
  // An empty new text still gives one piece, so the block is then replaced by a single line.
  for (auto piece : split_at(new_text, line_ending)) line(code::tools::reindent_line(piece, old_indent, file_indent));
  for (std::size_t i = first + count; i < file_lines.size(); ++i) line(file_lines[i]);
  return out;
}

std::expected<std::string, std::string> apply_edits(std::string_view text, const std::vector<EditPair>& pairs,
                                                    bool replace_all) {
  std::string current(text);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // Names the failing pair only when there are several, for example " (edit 2 of 3)". It begins
    // with a space because the messages put it directly after the word "text".
    std::string label = pairs.size() > 1 ? fmt::format(" (edit {} of {})", i + 1, pairs.size()) : std::string();
    auto next = apply_pair(current, pairs[i], replace_all, label);
    if (!next) return next;
    current = std::move(*next);
  }
  return current;
}

}  // namespace velk::code::tools
