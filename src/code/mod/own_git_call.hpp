#pragma once
// The program's own git call on a project (the window's push, commit or remote): what it changes
// in the project's git settings is the user's doing through the program, not a task's. The watch
// of those settings hears of each such call while it runs.
#include <functional>
#include <string>

namespace velk::code {

class OwnGitCall {
 public:
  explicit OwnGitCall(std::string project);  // "/home/velk/code/<folder>"
  ~OwnGitCall();
  OwnGitCall(const OwnGitCall&) = delete;
  OwnGitCall& operator=(const OwnGitCall&) = delete;

 private:
  std::string project_;
};

// Told as such a call begins (true) and once it has ended (false); one listener for the program.
void on_own_git_call(std::function<void(const std::string& project, bool begins)> listener);

}  // namespace velk::code
