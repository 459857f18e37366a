#include "updater/check.hpp"

#include <condition_variable>
#include <mutex>

#include "i18n/i18n.hpp"
#include "updater/minisign.hpp"
#include "util/log.hpp"
#include "util/semver.hpp"
#include "util/time_text.hpp"

namespace velk::updater {
namespace {

bool busy(const std::string& state) { return state == "checking" || state == "downloading" || state == "installing"; }

enum class Outcome { offer, up_to_date, failed };

struct Answer {
  Outcome outcome = Outcome::failed;
  Release release;
  std::string error;  // the user text of a failure
  std::string log;    // the same in German, for the log
};

// A failure told with catalogue message `key`: in the user's language for the window, in German
// for the log.
Answer failure(std::string_view key, std::initializer_list<std::string_view> values = {}) {
  return {Outcome::failed, {}, i18n::message(key, values),
          i18n::fill(i18n::text(key, i18n::Lang::de).value_or(key), values)};
}

Answer ask_server(const Environment& env, std::stop_token stop) {
  // Without a key this build can verify no package, so no release could ever be installed: the
  // check says so rather than offering one.
  if (!minisign::parse_public_key(env.public_key)) return failure("update_no_key");
  net::Request request;
  request.url = env.manifest_url;
  request.headers.push_back({"Accept", "application/json"});
  request.max_redirects = 5;
  auto response = net::fetch(request, env.manifest_limits, stop);
  if (!response) return failure("update_check_failed", {response.error().message});
  // 204: the server says the running version is the newest.
  if (response->status == 204) return {Outcome::up_to_date, {}, {}};
  if (response->status < 200 || response->status > 299) {
    util::logf("UPDATE", "Manifest-Antwort HTTP {}", response->status);
    return failure("update_no_release");
  }
  auto release = parse_manifest(response->body, env.platform.empty() ? platform_key() : env.platform);
  if (!release) {
    util::logf("UPDATE", "Manifest unbrauchbar: {}", release.error());
    return failure("update_no_release");
  }
  auto offered = util::parse_semver(release->version);
  auto running = util::parse_semver(env.current_version);
  if (!running) {
    return failure("update_check_failed", {"unreadable running version " + env.current_version});
  }
  if (util::compare(*offered, *running) > 0) return {Outcome::offer, std::move(*release), {}};
  return {Outcome::up_to_date, {}, {}};
}

void send(const Environment& env, const UpdateStatus& status) {
  if (env.emit) env.emit(status);
}

// `unchecked_only`: runs only while nothing has happened yet (state "idle").
UpdateStatus run_check(const UpdateManager& manager, const Environment& env, std::stop_token stop, bool unchecked_only) {
  // Only one check at a time, and none during a download or installation.
  bool started = false;
  UpdateStatus first = manager.change_and_copy([&](UpdateStatus& s) {
    if (busy(s.state) || (unchecked_only && s.state != "idle")) return;
    s.state = "checking";
    s.error.clear();
    started = true;
  });
  if (!started) return first;
  send(env, first);

  Answer answer = ask_server(env, stop);
  const std::string checked_at = util::utc_rfc3339(env.wall_clock());
  UpdateStatus after;
  switch (answer.outcome) {
    case Outcome::offer: {
      UpdateInfo info{answer.release.version, env.current_version, answer.release.notes, answer.release.date};
      manager.set_pending(std::move(answer.release));
      after = manager.change_and_copy([&](UpdateStatus& s) {
        s.state = "available";
        s.info = info;
        s.checked_at = checked_at;
      });
      break;
    }
    case Outcome::up_to_date:
      manager.set_pending(std::nullopt);
      after = manager.change_and_copy([&](UpdateStatus& s) {
        s.state = "none";
        s.info.reset();
        s.checked_at = checked_at;
      });
      break;
    case Outcome::failed:
      util::log("UPDATE", answer.log);
      // The earlier offer (info and pending) stays, so it can still be installed.
      after = manager.change_and_copy([&](UpdateStatus& s) {
        s.state = "error";
        s.error = answer.error;
        s.checked_at = checked_at;
      });
      break;
  }
  send(env, after);
  return after;
}

}  // namespace

UpdateStatus check_update(const UpdateManager& manager, const Environment& env, std::stop_token stop) {
  return run_check(manager, env, stop, false);
}

void startup_check(const UpdateManager& manager, const Environment& env, const std::function<bool()>& auto_check,
                   std::chrono::milliseconds delay, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, delay, [] { return false; });
  if (stop.stop_requested()) return;
  lock.unlock();
  if (!auto_check || !auto_check()) return;
  // A check the user ran meanwhile, or an installation that followed it, is newer than this one:
  // it would only overwrite what they show (an installation's error, say).
  (void)run_check(manager, env, stop, true);
}

}  // namespace velk::updater
