#pragma once
// The project's git settings watched for as long as anything of a turn lives: from the turn's
// start until the last process its container holds has ended (a job the line left behind, a
// background tool job, the verify recipe, a hook). The host watches the folders the settings lie
// in (inotify) and reads them again on every change there; where it cannot see them all (the
// sandbox reads them, an include lies outside), it reads them every few seconds. A change nobody
// allowed is put back at once and kept as a finding: the turn asks about it at its next step, and
// once the turn is over the session is told. A reading that fails is a change: everything kept
// is written back whole.
#include <cstdint>
#include <functional>
#include <memory>
#include <expected>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "code/agent/git_settings.hpp"

namespace velk::code {
class CodeStore;
}

namespace velk::code::agent {

struct GitFinding {
  std::vector<GitEntry> changes;  // what differed from the kept settings
  GitSettings changed;            // the settings as they were found (to be made again when allowed)
  bool unreadable = false;        // the reading failed: everything was written back
  bool whole = true;              // put back whole
  std::string error;              // why not
  std::vector<std::string> held;  // where what stood in the way was moved
  // Not put back whole once the turn was over: the processes the session left running were ended.
  bool leftovers_ended = false;
  std::uint64_t ended = 0, survivors = 0;
};

class GitWatch {
 public:
  // The watch of `project`, one for every turn on it while any lives; started (the settings
  // kept as they are now) when none runs. None when the settings cannot be read at all.
  static std::shared_ptr<GitWatch> of(const std::shared_ptr<Sandbox>& sandbox, const std::string& project);
  ~GitWatch();

  // A turn of `session` holds the watch: until `turn_over` is called and then for as long as
  // the processes of `container` run. Late findings go to the session (`tell`) once the turn is over.
  void hold(const std::string& session, const std::string& container, std::function<void(const GitFinding&)> tell);
  void turn_over(const std::string& session);

  // Reads the settings now (where something may have changed), puts a change back; the kept
  // settings after that.
  GitSettings check();
  // The findings not yet taken (put back, waiting for the user's word).
  std::vector<GitFinding> take_findings();
  // The user allowed the change: it is made again and kept. Error: why it could not be.
  std::expected<void, std::string> make_again(const GitFinding& finding);
  // While a call runs, nothing is put back: the look after it (`resume` and `check`) sees what it
  // did, so that the line's own later steps never find the settings changed under them. A call
  // the user allowed ends with `keep_current`: what it left is kept.
  void pause();
  void resume();
  void keep_current();

  struct State;

 private:
  GitWatch() = default;
  std::string project_;
  std::shared_ptr<State> state_;
};

// What the session is told of a finding nobody could be asked about (the turn was over), in the
// user's language: the files, and that they were put back (or that they could not be).
std::string late_finding_text(const GitFinding& finding, std::string_view project);

}  // namespace velk::code::agent
