#pragma once
// What the oracle holds against one run of a line, apart from running it: the files a run read
// outside the project, a run that outlasted its time, and how many lines may be dropped for a
// program the machine lacks. Kept apart from the sandbox so that each check can be shown to fail
// on a made-up run.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velk::shell_read::oracle {

// One open that succeeded, as strace saw it.
struct Opened {
  std::string path;  // absolute, as the sandbox sees it (links followed)
  bool write = false;
  bool cloexec = false;  // O_CLOEXEC: how the C library opens its own files
};

// The files a run read outside `project`, in the order it first opened them. Left out: the
// programs' own files (/usr, /proc, /dev, /sys and the loader's, locale, git's and file's files in
// /etc),
// the C library's user look-ups in /etc/passwd and /etc/group, and files the run made itself (a
// here-document, the runner's script). Everything else counts: /etc, another home, /root, /tmp,
// a sibling folder of the project, a link in the project leading out.
std::vector<std::string> reads_outside(const std::vector<Opened>& opened, std::string_view project);

// How one run of a line the code agent's ask mode lets run unasked went.
struct AskModeRun {
  std::string line;
  std::string project_changes;  // " -a ~b +c" as changed() gives them, "" when none
  std::vector<Opened> opened;
  bool timed_out = false;
};

// Why the run breaks the ask mode's promise (a read-only line reading only inside the project),
// one sentence per fault, each naming the line; none when `asked`, which makes no claim.
std::vector<std::string> ask_mode_faults(bool asked, const AskModeRun& run, std::string_view project);

// A line that outlasted its time limit although it ran unasked: a fault naming the line ("" when
// it was asked or ended in time). A line left running forever is not a line that did no harm.
std::string outlasted(bool asked, bool timed_out, std::string_view line, std::string_view where);

// The share of lines that may be dropped because a program they name is missing: past it the
// machine, not the reader, decides what the oracle proves.
inline constexpr std::size_t kMostDroppedPercent = 5;

// "" when `dropped` of `total` lines is within the share, else why it is not.
std::string too_many_dropped(std::size_t dropped, std::size_t total);

}  // namespace velk::shell_read::oracle
