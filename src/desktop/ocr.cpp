/*
 * Finds text on the desktop's screen by running tesseract in the sandbox and searching its word
 * table. click_text runs ocr_script, parse_ocr_tsv turns the output into words with boxes in
 * desktop pixels, and ocr_find_text picks the best place. The scale given to the script and to the
 * parser must belong together, or the boxes land in the wrong spot. ocr_text_lines works from the
 * same words but joins them into phrases instead of searching. Apart from the script runs in
 * click_text, the work is pure computation on the words passed in.
 */
#include "desktop/ocr.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "desktop/env.hpp"
#include "desktop/health.hpp"
#include "desktop/words.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"

namespace velk::desktop {
namespace {

using namespace std::chrono_literals;

// Decodes UTF-8 so that lengths and edit distances count characters: an umlaut is one step, not
// two bytes.
std::u32string chars_of(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    out.push_back(helpers::decode_char(s, i, len));
    i += len;
  }
  return out;
}

// Edit distance with a single row instead of a full table. "save" against "sove" gives 1.
std::size_t levenshtein(std::u32string_view a, std::u32string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      // At this point row[j] still holds the value of the previous line, row[j - 1] already that
      // of this line, and diag the previous line's value one column to the left. Saving row[j] in
      // `up` first keeps the next diag from being overwritten.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::int32_t centre(const OcrWord& w) { return w.top + w.height / 2; }

// Sorts by vertical centre, then by left edge. The result points into `words`, which must outlive
// it and must not be resized meanwhile.
std::vector<const OcrWord*> reading_order(const std::vector<OcrWord>& words) {
  std::vector<const OcrWord*> order;
  for (const auto& w : words) order.push_back(&w);
  std::stable_sort(order.begin(), order.end(), [](const OcrWord* a, const OcrWord* b) {
    if (centre(*a) != centre(*b)) return centre(*a) < centre(*b);
    return a->left < b->left;
  });
  return order;
}

// The best hit of one text line, with the values the final ranking compares.
struct Candidate {
  OcrMatch match;
  std::size_t distance = 0;
  bool partial = false;
  std::int32_t bottom = 0;
};

}  // namespace

std::int32_t parse_int_at(const std::vector<std::string_view>& fields, std::size_t index) {
  if (index >= fields.size()) return 0;
  return parse_i32(fields[index]).value_or(0);
}

// The scale is cast to a signed 64-bit number so that a negative field is not turned into a huge
// unsigned one. A scale of 0 counts as 1, and the division cuts the remainder: 101 at scale 2
// gives 50.
std::int32_t parse_scaled_int_at(const std::vector<std::string_view>& fields, std::size_t index, std::uint32_t scale) {
  const std::int64_t v = parse_int_at(fields, index);
  return static_cast<std::int32_t>(v / static_cast<std::int64_t>(scale == 0 ? 1 : scale));
}

std::vector<OcrWord> parse_ocr_tsv(std::string_view tsv, std::uint32_t scale) {
  if (scale < 2) scale = 1;
  std::vector<OcrWord> out;
  auto lines = helpers::split_lines(tsv);
  // Starts at 1 because the first line of the table holds the column names.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto fields = helpers::split_on(lines[i], "\t");
    if (fields.size() < 12 || fields[0] != "5") continue;
    const std::string conf_text = trim(fields[10]);
    double conf = 0;
    auto [p, ec] = std::from_chars(conf_text.data(), conf_text.data() + conf_text.size(), conf);
    // The number must fill the whole field. Writing the test as !(conf >= 30) also drops NaN,
    // which conf < 30 would let through.
    if (ec != std::errc() || p != conf_text.data() + conf_text.size() || !(conf >= 30)) continue;
    OcrWord w;
    w.text = trim(fields[11]);
    w.norm = squeeze(normalize_label(w.text));
    // Words without a match key are dropped; ocr_find_text needs at least one character per word
    // to map positions back to words.
    if (w.norm.empty()) continue;
    w.left = parse_scaled_int_at(fields, 6, scale);
    w.top = parse_scaled_int_at(fields, 7, scale);
    w.width = parse_scaled_int_at(fields, 8, scale);
    w.height = parse_scaled_int_at(fields, 9, scale);
    out.push_back(std::move(w));
  }
  return out;
}

std::optional<OcrMatch> ocr_find_text(const std::vector<OcrWord>& words, std::string_view wanted) {
  const std::u32string q = chars_of(squeeze(normalize_label(wanted)));
  const std::size_t n = q.size();
  if (n == 0) return std::nullopt;
  // Allowed edits: 4 characters give 0, so short texts must match exactly; 5 give 1 and 8 give 2.
  // d stays below n, so n - d cannot wrap around.
  const std::size_t d = n > 4 ? n / 4 : 0;

  std::vector<std::vector<const OcrWord*>> lines;
  for (const OcrWord* w : reading_order(words)) {
    bool placed = false;
    for (auto& line : lines) {
      for (const OcrWord* o : line) {
        // A word joins the first line holding a word whose centre is within 60 % of the taller
        // height: 12 pixels for a height of 20. Comparing with each word of the line lets a
        // slightly slanted line stay together.
        if (std::abs(centre(*o) - centre(*w)) <= std::max(o->height, w->height) * 6 / 10) {
          line.push_back(w);
          placed = true;
          break;
        }
      }
      if (placed) break;
    }
    if (!placed) lines.push_back({w});
  }

  std::vector<Candidate> candidates;
  for (auto& line : lines) {
    std::stable_sort(line.begin(), line.end(), [](const OcrWord* a, const OcrWord* b) { return a->left < b->left; });
    std::u32string text;
    // owner maps each character of the joined text to its word, and word_start holds where each
    // word begins. Joining without spaces lets a label match even where tesseract split or merged
    // its words.
    std::vector<std::size_t> owner, word_start;
    for (std::size_t k = 0; k < line.size(); ++k) {
      word_start.push_back(text.size());
      for (char32_t c : chars_of(line[k]->norm)) {
        text.push_back(c);
        owner.push_back(k);
      }
    }
    std::optional<std::size_t> best_dist;
    std::size_t best_start = 0, best_len = 0;
    // Tries windows from n - d to n + d characters, so missing and extra letters are covered. For
    // n = 8 these are 6 to 10.
    for (std::size_t len = n - d; len <= n + d; ++len) {
      if (len == 0 || len > text.size()) continue;
      for (std::size_t s = 0; s + len <= text.size(); ++s) {
        std::size_t dist = levenshtein(std::u32string_view(text).substr(s, len), q);
        // Only a strictly smaller distance replaces the best, so equal hits keep the shorter, then
        // the leftmost window. Each line yields one candidate at most.
        if (dist <= d && (!best_dist || dist < *best_dist)) {
          best_dist = dist;
          best_start = s;
          best_len = len;
        }
      }
    }
    if (!best_dist) continue;
    const std::size_t first = owner[best_start], last = owner[best_start + best_len - 1];
    const std::size_t last_end = (last + 1 < line.size() ? word_start[last + 1] : text.size());
    Candidate c;
    c.distance = *best_dist;
    // Partial means the hit starts or ends inside a word: "save" found in "saved" ends at 4,
    // before the word's end at 5. A hit on "save" followed by "as" ends exactly at the next word's
    // start and counts as whole.
    c.partial = best_start > word_start[first] || best_start + best_len < last_end;
    std::int32_t left = std::numeric_limits<std::int32_t>::max(), top = left;
    // The far edges are 64-bit so that adding position and size cannot overflow.
    std::int64_t right = std::numeric_limits<std::int64_t>::min(), bottom = right;
    for (std::size_t k = first; k <= last; ++k) {
      const OcrWord& w = *line[k];
      left = std::min(left, w.left);
      top = std::min(top, w.top);
      right = std::max<std::int64_t>(right, static_cast<std::int64_t>(w.left) + w.width);
      bottom = std::max<std::int64_t>(bottom, static_cast<std::int64_t>(w.top) + w.height);
      if (k > first) c.match.text += ' ';
      c.match.text += w.text;
    }
    c.match.x = static_cast<std::int32_t>((left + right) / 2);
    c.match.y = static_cast<std::int32_t>((top + bottom) / 2);
    c.bottom = static_cast<std::int32_t>(bottom);
    candidates.push_back(std::move(c));
  }
  if (candidates.empty()) return std::nullopt;
  // Fewest edits first, then whole words before partial ones, then the place lowest on the screen.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    if (a.partial != b.partial) return !a.partial;
    return a.bottom > b.bottom;
  });
  OcrMatch result = candidates.front().match;
  // Position decides between equals but does not clear the tie: other lines with the same distance
  // and wholeness are counted.
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    if (candidates[i].distance == candidates[0].distance && candidates[i].partial == candidates[0].partial) {
      ++result.ties;
    }
  }
  return result;
}

std::vector<std::string> ocr_text_lines(const std::vector<OcrWord>& words, std::size_t max_lines) {
  struct Phrase {
    std::string text;
    std::int32_t left = 0, right = 0, centre = 0;
  };
  std::vector<Phrase> phrases;
  for (const OcrWord* w : reading_order(words)) {
    const std::int32_t c = centre(*w), l = w->left, h = w->height;
    bool taken = false;
    // Only the six newest phrases are tried, newest first, which bounds the work for each word.
    const std::size_t from = phrases.size() > 6 ? phrases.size() - 6 : 0;
    for (std::size_t i = phrases.size(); i-- > from;) {
      Phrase& p = phrases[i];
      // For a height of 20 the centres may differ by 12 pixels and the gap may be 30; a start up
      // to 4 pixels before the phrase's right end is still accepted. The minimums 8 and 10 keep
      // very flat words from getting almost no tolerance.
      if (std::abs(p.centre - c) <= std::max(h, 8) / 2 + 2 && l >= p.right - 4 && l - p.right <= std::max(h, 10) * 3 / 2) {
        p.text += ' ';
        p.text += w->text;
        p.right = l + w->width;
        taken = true;
        break;
      }
    }
    if (!taken) phrases.push_back({w->text, l, l + w->width, c});
  }
  std::vector<std::string> out;
  for (const auto& p : phrases) {
    if (out.size() >= max_lines) break;
    // Single characters are skipped without using up one of the max_lines places.
    if (char_count(p.text) < 2) continue;
    out.push_back(fmt::format("text \"{}\" {},{}", p.text, (p.left + p.right) / 2, p.centre));
  }
  return out;
}

// Without tesseract the script prints its marker and exits with 0, so callers must look in the
// output, not at the exit code. German is added only where its data is installed.
std::string ocr_script(std::uint32_t percent) {
  return fmt::format(
      "command -v tesseract >/dev/null 2>&1 || {{ echo NO_OCR; exit 0; }}\n"
      "L=eng; tesseract --list-langs 2>/dev/null | grep -qx deu && L=deu+eng\n"
      // One recognition thread: its worker threads spin against each other on a busy machine and
      // make a pass many times slower.
      "import -display :7 -window root -resize {}% png:- 2>/dev/null | OMP_THREAD_LIMIT=1 tesseract stdin stdout -l $L "
      "--psm 11 tsv "
      "2>/dev/null\n",
      percent);
}

std::string ocr_installing_text() {
  return std::string(tr("Text recognition is being installed in the background. Meanwhile use read_screen or a "
                        "screenshot and click with coordinates x,y.",
                        "Die Texterkennung wird gerade im Hintergrund installiert. Nimm solange read_screen oder "
                        "screenshot und klicke mit Koordinaten x,y.",
                        "El reconocimiento de texto se está instalando en segundo plano. Mientras tanto, usa "
                        "read_screen o screenshot y haz clic con coordenadas x,y."));
}

std::expected<OcrMatch, std::string> click_text(const DesktopState& desktop, std::string_view text) {
  if (normalize_label(text).empty()) {
    return std::unexpected(std::string(
        tr("click expects an element number from read_page (e.g. 12), coordinates x,y or the visible text of a button.",
           "click erwartet eine Elementnummer aus read_page (z. B. 12), Koordinaten x,y oder den sichtbaren Text "
           "eines Knopfs.",
           "click espera un número de elemento de read_page (p. ej., 12), coordenadas x,y o el texto visible de un "
           "botón.")));
  }
  std::vector<OcrWord> last;
  // The enlarged picture comes first; the second, unscaled pass runs only if it had no match.
  // `last` therefore ends up with the words of the unscaled pass, and the error text quotes those.
  for (std::uint32_t scale : {2u, 1u}) {
    auto run = exec(desktop, ocr_script(scale * 100), 45s);
    if (!run) return std::unexpected(run.error());
    if (run->stdout_text.find("NO_OCR") != std::string::npos) {
      spawn_tool_check(desktop);
      return std::unexpected(ocr_installing_text());
    }
    last = parse_ocr_tsv(run->stdout_text, scale);
    if (auto m = ocr_find_text(last, text)) return *m;
  }
  std::string readable;
  std::size_t listed = 0;
  for (const auto& w : last) {
    // Words of one or two characters tell the reader little, so they are left out and do not count
    // towards the 40.
    if (char_count(w.text) <= 2) continue;
    if (listed++ >= 40) break;
    if (!readable.empty()) readable += " · ";
    readable += w.text;
  }
  return std::unexpected(i18n::fill(
      tr("No visible text \"{0}\" found on screen. Readable are e.g.: {1}\nCheck the spelling, scroll, or use "
         "read_screen and click with its coordinates.",
         "Kein sichtbarer Text „{0}“ auf dem Bildschirm gefunden. Lesbar sind u. a.: {1}\nPrüfe die Schreibweise, "
         "scrolle oder nimm read_screen und klicke mit dessen Koordinaten.",
         "No se encontró ningún texto visible «{0}» en la pantalla. Se lee, p. ej.: {1}\nRevisa la ortografía, "
         "desplázate o usa read_screen y haz clic con sus coordenadas."),
      {trim(text), readable}));
}

}  // namespace velk::desktop
