#pragma once
// The walk behind read(): every command of a line and of the scripts found in it, with the
// folders it may run in, its wrappers taken off, and the files the line writes before a later
// command may take them as code. Internal to shell_read.
#include <optional>
#include <string>
#include <vector>

#include "shell_read/runs.hpp"

namespace velk::shell_read::walking {

// A file the line writes, as the later commands of the line may meet it.
struct Written {
  std::vector<std::string> paths;      // tidied, per folder of the writer; "" where unknown
  std::optional<std::string> content;  // what it holds afterwards, where the line's text says
  bool from_line_text = false;         // its content comes from the line's own text
  std::size_t run = 0;                 // the run that wrote it
};

class Walker {
 public:
  explicit Walker(Reading& r) : r_(r) {}

  void script(int li, int sid, std::vector<std::string> start, int depth, bool deferred);

 private:
  // runs.cpp
  void mark_unreadable(int li);
  Run base(int li, int ci, const std::vector<Word>& written,
           const std::vector<std::string>& folders, int depth, bool deferred);
  void nested_script(const std::string& text, const std::vector<std::string>& folders, int depth,
                     bool deferred);
  std::optional<std::string> literal_input(int li, int ci);
  void expand(int li, int ci, const std::vector<Word>& words, const std::vector<Word>& written,
              std::vector<std::string> folders, int depth, bool deferred, const Run& inherited,
              std::optional<std::vector<std::string>>& cd_to);
  void shell(Run run, const std::vector<std::string>& folders, int depth, bool deferred);
  std::vector<std::string> cd_targets(const std::vector<Word>& words,
                                      const std::vector<std::string>& folders,
                                      const std::string& name);
  // Records a run: its doubts, the code files it takes, the files it writes.
  void push(Run run);
  // The words after brace expansion.
  std::vector<Word> brace_words(const std::vector<Word>& words);
  // The words one word's braces make, counted against the line's bound; none past it (the rest
  // is unseen, a doubt).
  std::optional<std::vector<Word>> counted_braces(const Word& w);

  // code_files.cpp
  // Where a word names a file from the folders of a run ("" where that cannot be known).
  std::vector<std::string> places(const Word& w, const std::vector<std::string>& folders) const;
  // The earlier write of one of these places, if any.
  const Written* written_at(const std::vector<std::string>& places) const;
  // A run that takes its code from a file, a descriptor or a substitution: judged as that code
  // (a shell given the text the line wrote runs it as a script of its own), or unseen.
  // Answers the text such a shell then runs.
  std::optional<std::string> code_from_files(Run& run);
  // The files a run writes, and what they then hold.
  void note_writes(std::size_t index);
  // An unknown program runs where the line wrote text of its own: it may take it as code.
  bool near_line_text(const Run& run) const;

  Reading& r_;
  std::vector<Written> written_;
  std::size_t brace_words_ = 0;
};

// A program the reader knows what it does with files: it neither runs code nor reads a file as
// code (the read-only programs, the file tools, the builtins that change no files).
bool known_file_tool(const Run& run);

}  // namespace velk::shell_read::walking
