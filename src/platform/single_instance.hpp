#pragma once
// One running instance per user session. The first start holds a lock file and listens on a
// private local socket; a later start finds the lock taken, tells the first one to show itself
// (with the links it was started with) and ends.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::platform {

// What a later start asks of the running instance.
struct ActivationRequest {
  bool show = true;
  std::vector<std::string> links;  // as the later start received them; the receiver checks them
};

using ActivateFn = std::function<void(const ActivationRequest&)>;

struct InstanceOptions {
  std::filesystem::path dir;  // empty: default_instance_dir()
  std::chrono::milliseconds connect_wait{3000};  // a later start's patience with a starting first one
  std::chrono::milliseconds io_limit{2000};      // per request, both sides
  std::optional<uid_t> allowed_uid;              // whose requests count; default the real user id
};

// $XDG_RUNTIME_DIR/velk when the runtime folder is set, else the data folder.
std::filesystem::path default_instance_dir();

// The running (first) instance. Destroying it stops listening and releases the lock.
class PrimaryInstance {
 public:
  ~PrimaryInstance();
  PrimaryInstance(const PrimaryInstance&) = delete;
  PrimaryInstance& operator=(const PrimaryInstance&) = delete;

  // Where requests are handled. Requests that arrived before a handler was set are handed to it
  // at once, in arrival order. The handler runs on the listener thread.
  void set_on_activate(ActivateFn handler);

  // False when the lock or the socket could not be set up; the program then runs unguarded.
  bool listening() const;

  struct State;
  explicit PrimaryInstance(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

struct InstanceClaim {
  std::unique_ptr<PrimaryInstance> primary;  // set when this process is the first instance
  bool another_running() const { return primary == nullptr; }
};

// Takes the instance lock, or finds that another process holds it.
InstanceClaim claim_instance(const InstanceOptions& options = {});

// A later start's message to the running instance. True when it was delivered and acknowledged.
bool send_activation(const ActivationRequest& request, const InstanceOptions& options = {});

}  // namespace velk::platform
