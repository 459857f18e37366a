#include "runtime/container.hpp"

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "runtime/linux_sandbox.hpp"
#include "util/log.hpp"

namespace velk::runtime {
namespace {

std::mutex g_mutex;  // over the hooks and the list of tickets
ContainerHooks& hooks_slot() {
  static ContainerHooks* hooks = new ContainerHooks();
  return *hooks;
}
std::vector<std::weak_ptr<Container>>& tickets() {
  static auto* list = new std::vector<std::weak_ptr<Container>>();
  return *list;
}
std::atomic<std::uint64_t> g_serial{0};
// The ids ended so far, the latest few thousand: what asks on behalf of one of them is withdrawn.
std::mutex g_ended_mutex;
std::deque<std::string> g_ended_order;
std::set<std::string, std::less<>> g_ended;
constexpr std::size_t kEndedKept = 4096;

std::vector<std::function<void(const std::string&)>>& end_listeners() {
  static auto* list = new std::vector<std::function<void(const std::string&)>>();
  return *list;
}
std::vector<std::function<void(const std::string&)>>& start_listeners() {
  static auto* list = new std::vector<std::function<void(const std::string&)>>();
  return *list;
}
std::vector<std::function<void(const std::string&)>>& free_listeners() {
  static auto* list = new std::vector<std::function<void(const std::string&)>>();
  return *list;
}

void tell(std::vector<std::function<void(const std::string&)>>& (*which)(), const std::string& id) {
  std::vector<std::function<void(const std::string&)>> listeners;
  {
    std::lock_guard lock(g_mutex);
    listeners = which();
  }
  for (const auto& listener : listeners) {
    try {
      listener(id);
    } catch (...) {
      // A listener's failure never keeps a container from starting or going.
    }
  }
}

// Marks the id ended and tells the listeners, once per id.
void remember_ended(const std::string& id) {
  {
    std::lock_guard lock(g_ended_mutex);
    if (!g_ended.insert(id).second) return;
    g_ended_order.push_back(id);
    if (g_ended_order.size() > kEndedKept) {
      g_ended.erase(g_ended_order.front());
      g_ended_order.pop_front();
    }
  }
  std::vector<std::function<void(const std::string&)>> listeners;
  {
    std::lock_guard lock(g_mutex);
    listeners = end_listeners();
  }
  for (const auto& listener : listeners) {
    try {
      listener(id);
    } catch (...) {
      // A listener's failure never keeps a container from ending.
    }
  }
}
std::atomic<std::uint64_t> g_stops{0};  // emergency stops begun

// The runner's part and the cgroup's part of one end. The cgroup, where there is one, saw every
// process of the container, those that left the runner's tree included: its count of survivors is
// the one that holds.
ContainerEnd end_by_id(const std::string& id) {
  remember_ended(id);
  ContainerEnd end;
  if (auto hook = container_hooks().end) end = hook(id);
  if (auto cgroup = linux_sandbox::end_container_cgroup(id)) {
    end.ended += cgroup->ended;
    end.survivors = cgroup->survivors;
  }
  return end;
}

}  // namespace

bool valid_container_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::shared_ptr<Container> Container::make(std::string_view kind, GitSettings git) {
  std::string k;
  for (char c : kind) {
    if (c >= 'a' && c <= 'z') k.push_back(c);
  }
  if (k.empty() || k.size() > 24) k = "task";
  // The random part keeps a container's name its own where sandboxes outlive the program (the
  // virtual machine).
  const std::uint32_t random = std::random_device{}();
  std::string id = fmt::format("{}-{}-{:08x}", k, ++g_serial, random);
  std::shared_ptr<Container> box(new Container(std::move(id), git));
  {
    std::lock_guard lock(g_mutex);
    auto& list = tickets();
    std::erase_if(list, [](const std::weak_ptr<Container>& w) { return w.expired(); });
    list.push_back(box);
  }
  tell(start_listeners, box->id());
  return box;
}

Container::~Container() {
  // The task let go: its runner ends once nothing of the task runs any more.
  if (auto release = container_hooks().release) {
    try {
      release(id_);
    } catch (...) {
    }
  }
  tell(free_listeners, id_);
}

ContainerEnd Container::end() {
  close();
  std::promise<ContainerEnd> promise;
  std::shared_future<ContainerEnd> waiting;
  bool mine = false;
  {
    std::lock_guard lock(mutex_);
    if (!ending_) {
      ending_ = promise.get_future().share();
      ending_round_ = g_stops.load();
      mine = true;
    }
    waiting = *ending_;
  }
  if (mine) {
    ContainerEnd end;
    try {
      end = end_by_id(id_);
    } catch (const std::exception& e) {
      util::logf("SANDBOX", "Container {} nicht beendet: {}", id_, e.what());
      end.survivors = 1;
    }
    promise.set_value(end);
  }
  return waiting.get();
}

bool container_stopped(std::string_view id) {
  {
    std::lock_guard lock(g_ended_mutex);
    if (g_ended.contains(id)) return true;
  }
  for (const auto& box : live_containers()) {
    if (box->id() == id) return box->closed();
  }
  return false;
}

std::shared_ptr<Container> current_container() {
  const auto* held = util::carried<ContainerScope::Held>();
  return held ? held->box : nullptr;
}

std::vector<std::shared_ptr<Container>> live_containers() {
  std::lock_guard lock(g_mutex);
  std::vector<std::shared_ptr<Container>> out;
  for (const auto& w : tickets()) {
    if (auto box = w.lock()) out.push_back(std::move(box));
  }
  return out;
}

ContainerEnd end_all_containers() {
  const std::uint64_t round = ++g_stops;
  auto boxes = live_containers();
  // Closed before anything is ended, so no task starts a process in one while another ends.
  for (const auto& box : boxes) box->close();
  std::set<std::string> ids;
  std::vector<std::string> again;  // ended before this stop: looked at afresh, not counted twice
  std::vector<std::shared_ptr<Container>> fresh;
  for (const auto& box : boxes) {
    bool ended_before = false;
    {
      std::lock_guard lock(box->mutex_);
      ended_before = box->ending_ && box->ending_round_ < round;
    }
    if (ended_before) {
      again.push_back(box->id());
    } else {
      ids.insert(box->id());
      fresh.push_back(box);
    }
  }
  boxes = std::move(fresh);
  std::vector<std::string> leftovers;
  if (auto hook = container_hooks().leftovers) leftovers = hook();
  for (auto& id : linux_sandbox::container_cgroup_ids()) leftovers.push_back(std::move(id));
  std::vector<std::string> orphans = std::move(again);
  for (const auto& id : orphans) ids.insert(id);
  for (auto& id : leftovers) {
    if (ids.insert(id).second) orphans.push_back(std::move(id));
  }
  // All at once: the stop's time is that of the slowest end, not their sum.
  std::vector<ContainerEnd> ends(boxes.size() + orphans.size());
  {
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      workers.push_back(util::start_thread("container end", [&ends, i, box = boxes[i]] { ends[i] = box->end(); }));
    }
    for (std::size_t i = 0; i < orphans.size(); ++i) {
      workers.push_back(util::start_thread("container end", [&ends, &orphans, i, at = boxes.size() + i] {
        ends[at] = end_by_id(orphans[i]);
      }));
    }
  }
  ContainerEnd total;
  for (const auto& e : ends) total += e;
  return total;
}

void add_container_end_listener(std::function<void(const std::string& id)> listener) {
  std::lock_guard lock(g_mutex);
  end_listeners().push_back(std::move(listener));
}

void add_container_start_listener(std::function<void(const std::string& id)> listener) {
  std::lock_guard lock(g_mutex);
  start_listeners().push_back(std::move(listener));
}

void add_container_free_listener(std::function<void(const std::string& id)> listener) {
  std::lock_guard lock(g_mutex);
  free_listeners().push_back(std::move(listener));
}

void set_container_hooks(ContainerHooks hooks) {
  std::lock_guard lock(g_mutex);
  hooks_slot() = std::move(hooks);
}

ContainerHooks container_hooks() {
  std::lock_guard lock(g_mutex);
  return hooks_slot();
}

}  // namespace velk::runtime
