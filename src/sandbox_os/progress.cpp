/*
 * Turns the run's output lines into a step index, a fraction and a detail text, all held in the
 * caller's OsStepState. A percent line counts only once a step marker has set the step, and the
 * fraction never falls, even when a line reports less than before.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "helpers/unicode.hpp"
#include "sandbox_os/sandbox_os.hpp"

namespace velk::sandbox_os {

bool parse_progress_line(OsStepState& state, std::string_view line) {
  if (line.starts_with("VELK-STEP ")) {
    std::string_view name = helpers::trim(line.substr(10));
    for (std::size_t i = 0; i < STEPS.size(); ++i) {
      if (STEPS[i].name == name) {
        state.step = i;
        state.fraction = std::max(state.fraction, STEPS[i].start);
        state.detail.clear();
        return true;
      }
    }
    return false;
  }
  // kind:field:percent:description
  std::size_t a = line.find(':');
  if (a == std::string_view::npos) return false;
  std::size_t b = line.find(':', a + 1);
  if (b == std::string_view::npos) return false;
  std::size_t c = line.find(':', b + 1);
  if (c == std::string_view::npos) return false;
  std::string_view kind = line.substr(0, a);
  if ((kind != "dlstatus" && kind != "pmstatus") || !state.step) return false;
  std::string percent_text(line.substr(b + 1, c - b - 1));
  char* end = nullptr;
  const float percent = std::strtof(percent_text.c_str(), &end);
  // Trailing characters leave end short of the text's end, so "12x" is refused.
  if (percent_text.empty() || end != percent_text.c_str() + percent_text.size()) return false;
  // Downloading fills the first 45% of a step: in packages (0.25 to 0.93), pmstatus 50 gives share
  // 0.725 and fraction 0.743.
  float share = kind == "dlstatus" ? percent / 100.0f * 0.45f : 0.45f + percent / 100.0f * 0.55f;
  // strtof accepts "nan"; such a line still updates the detail.
  if (!std::isnan(share)) {
    share = std::clamp(share, 0.0f, 1.0f);
    const Step& step = STEPS[*state.step];
    state.fraction = std::max(state.fraction, step.start + share * (step.end - step.start));
  }
  state.detail = std::string(helpers::trim(line.substr(c + 1)));
  return true;
}

std::string step_name(const OsStepState& state) {
  return std::string(state.step ? STEPS[*state.step].name : std::string_view("prepare"));
}

}  // namespace velk::sandbox_os
