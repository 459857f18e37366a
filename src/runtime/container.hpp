#pragma once
// A task's container: everything a chat task or a code turn starts in the sandbox runs inside it,
// and ending it ends all of that, whatever the processes did to get away (a new session, a double
// fork, a cleared environment, a shell that exports whatever it likes). Nothing is found by a mark:
//   - inside the sandbox a runner of the container ("runner --container", started as root) starts
//     every command of the task, as the sandbox user or as root, and is the subreaper of all of
//     them: an orphan of the task becomes its child, never the sandbox's first process's;
//   - where the Linux runtime can have one, the runner and all it starts also share a cgroup of the
//     container (cgroup v2: ended with cgroup.kill; v1: freezer frozen, every member killed,
//     thawed), which holds even a process that got out of the runner's tree.
// Ending a container ends its processes, checks that none is left and only then answers.
//
//   auto box = runtime::Container::make("chat");
//   { runtime::ContainerScope inside(box); /* every command of this thread and the ones it starts */ }
//   runtime::ContainerEnd end = box->end();  // ended, and survivors (0: checked empty)
//
// The ticket is shared: the task's threads carry it (util::CarryScope). Once its task lets go of it
// (the last copy goes), its runner ends as soon as nothing of the task runs any more; what still
// runs stays for the emergency stop (end_all_containers).
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/confinement.hpp"
#include "util/tasks.hpp"

namespace velk::runtime {

struct ContainerEnd {
  std::uint64_t ended = 0;      // processes of the task that the end killed
  std::uint64_t survivors = 0;  // processes left afterwards; a container that could not be checked counts one
  ContainerEnd& operator+=(const ContainerEnd& other) {
    ended += other.ended;
    survivors += other.survivors;
    return *this;
  }
};

class Container {
 public:
  // A new container; its id is "<kind>-<serial>-<8 hex digits>" (kind: lower-case letters).
  static std::shared_ptr<Container> make(std::string_view kind, GitSettings git = GitSettings::read_only);
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  const std::string& id() const { return id_; }
  GitSettings git_settings() const { return git_; }
  // A closed container starts nothing more: every later command of it is refused.
  bool closed() const { return closed_.load(); }
  void close() { closed_.store(true); }
  // Closes the container, ends what runs in it and checks that nothing is left. Runs once: a
  // concurrent or later call waits for that end and gets the same answer.
  ContainerEnd end();

 private:
  friend ContainerEnd end_all_containers();
  Container(std::string id, GitSettings git) : id_(std::move(id)), git_(git) {}
  std::string id_;
  GitSettings git_ = GitSettings::read_only;
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::optional<std::shared_future<ContainerEnd>> ending_;
  std::uint64_t ending_round_ = 0;  // the emergency stops counted when the end began
};

// The container of the calling thread's commands; null outside every task.
std::shared_ptr<Container> current_container();

// Runs the thread's commands (and those of the threads it starts) in `box` until the scope ends;
// a null box runs them outside every container (the desktop session, the program's own relays).
class ContainerScope {
 public:
  explicit ContainerScope(std::shared_ptr<Container> box) : scope_(Held{std::move(box)}) {}

 private:
  struct Held {
    std::shared_ptr<Container> box;
  };
  friend std::shared_ptr<Container> current_container();
  util::CarryScope<Held> scope_;
};

// Every container whose ticket is still held.
std::vector<std::shared_ptr<Container>> live_containers();

// The emergency stop's end: closes every live container first (nothing new starts), then ends
// them and every container that holds processes without a ticket (the leftovers of tasks that
// ended), all at once, and sums what they answer.
ContainerEnd end_all_containers();

// Whether the container of this id was stopped: closed (it starts nothing more) or ended, by its
// task's cancel, the emergency stop or its end. An id this program never ended and holds no
// ticket of (a leftover whose task let go, or a stranger's) is not.
bool container_stopped(std::string_view id);

// Called with a container's id as its end begins (its task's cancel, the emergency stop, its own
// end): what was asked on its behalf can be withdrawn at once. Listeners stay for the program's life.
void add_container_end_listener(std::function<void(const std::string& id)> listener);
// Called with a new container's id before its task gets it, and with a container's id once its
// task let go of it (its last ticket went). Listeners stay for the program's life.
void add_container_start_listener(std::function<void(const std::string& id)> listener);
void add_container_free_listener(std::function<void(const std::string& id)> listener);

// A container id as the runner and the cgroups take it: 1 to 64 of a-z, 0-9 and "-".
bool valid_container_id(std::string_view id);

// How the command channel plugs in. Without it a container has nothing to end but its cgroup.
struct ContainerHooks {
  std::function<ContainerEnd(const std::string& id)> end;
  std::function<void(const std::string& id)> release;         // its task let go of it
  std::function<std::vector<std::string>()> leftovers;        // ids whose processes may still run
  std::function<std::expected<void, std::string>(const Container& box)> ready;  // its runner runs
};
void set_container_hooks(ContainerHooks hooks);
ContainerHooks container_hooks();

}  // namespace velk::runtime
