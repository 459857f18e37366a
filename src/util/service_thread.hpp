#pragma once
// A thread of the program's own that is no task's work (a listener, a reader of a child's output,
// a process reaper): its name and an alternate signal stack like a task's thread, but none of its
// starter's values, which would otherwise stay alive, and mark its work, as long as the thread.
// An exception in `work` is logged with the name. Detach it or join it like any thread.
#include <functional>
#include <string>
#include <thread>

namespace velk::util {

std::jthread start_service_thread(std::string name, std::function<void()> work);

}  // namespace velk::util
