#pragma once
// The stop token of the task the calling thread runs (util/tasks.hpp), for work deep in a task
// that was handed no token, such as what a run records at its end; outside every task a token that
// never fires. Apart from tasks.hpp, which nearly everything includes.
#include <stop_token>

namespace velk::util {

std::stop_token current_task_stop();

}  // namespace velk::util
