/*
 * An OwnGitCall tells the one registered listener when it is constructed and again when it is
 * destroyed, so its scope must enclose the git command.
 */
#include "code/mod/own_git_call.hpp"

#include <mutex>

namespace velk::code {
namespace {

std::mutex g_mutex;
std::function<void(const std::string&, bool)>& listener() {
  static auto* l = new std::function<void(const std::string&, bool)>();
  return *l;
}

void tell(const std::string& project, bool begins) {
  std::function<void(const std::string&, bool)> l;
  {
    // Copied under the lock, called after it: a listener may then register another without
    // deadlock.
    std::lock_guard lock(g_mutex);
    l = listener();
  }
  if (l) l(project, begins);
}

}  // namespace

OwnGitCall::OwnGitCall(std::string project) : project_(std::move(project)) { tell(project_, true); }

OwnGitCall::~OwnGitCall() { tell(project_, false); }

void on_own_git_call(std::function<void(const std::string& project, bool begins)> l) {
  std::lock_guard lock(g_mutex);
  listener() = std::move(l);
}

}  // namespace velk::code
