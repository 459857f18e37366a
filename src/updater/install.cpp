/*
 * Downloads a release package, verifies its signature, swaps it in for the installed program
 * folder and starts the new version. `install_update` drives this from the manager's pending
 * offer: `download_package` yields a verified file, `put_in_place` turns it into a RestartPlan,
 * and `env.restart` receives that plan. The old folder stays beside the new one so that a failed
 * restart can swap it back. `clean_leftovers` deletes that way back, so it belongs after the new
 * version is running.
 */
#include "updater/install.hpp"

#include <stdio.h>
#include <fcntl.h>
#include <unistd.h>
#include <linux/close_range.h>
#include <sys/syscall.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>

#include "i18n/i18n.hpp"
#include "updater/minisign.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/semver.hpp"
#include "util/unpack.hpp"

namespace velk::updater {
namespace {

namespace fs = std::filesystem;

// Guards `g_restart`, the one slot for a plan waiting to be carried out.
std::mutex g_restart_mutex;
std::optional<RestartPlan> g_restart;

void send(const Environment& env, const UpdateStatus& status) {
  if (env.emit) env.emit(status);
}

// Returns 0 when the header is absent, is not entirely a number ("12x") or overflows 64 bits.
// Callers therefore read 0 as an unknown size.
std::uint64_t announced_size(const net::Exchange& exchange) {
  const std::string* value = exchange.header("Content-Length");
  std::uint64_t size = 0;
  if (value == nullptr) return 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), size);
  return ec == std::errc() && end == value->data() + value->size() ? size : 0;
}

// Only letters, digits, "." and "-" of the version reach a file name.
std::string file_safe(std::string_view version) {
  // Other characters become "_" one for one, so "1.3.0+b/1" gives "1.3.0_b_1" and no path
  // separator gets through.
  std::string out;
  for (char c : version) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
    out.push_back(ok ? c : '_');
  }
  return out;
}

// Names a hidden sibling: "/opt/velk" with ".new" gives "/opt/.velk.new". Sharing the parent
// normally keeps both on one filesystem, which the renames need.
fs::path beside(const fs::path& folder, std::string_view suffix) {
  return folder.parent_path() / ("." + folder.filename().string() + std::string(suffix));
}

// Exchanges two paths in one step: both exist before and after.
bool exchange_paths(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// Two versions that cannot be parsed count as different, even when their texts are equal.
bool same_version(std::string_view a, std::string_view b) {
  auto x = util::parse_semver(a), y = util::parse_semver(b);
  return x && y && util::compare(*x, *y) == 0;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// Streams the package into a ".part" file and gives it its final name only after the size and
// signature checks. The key and signature are parsed first, so an unusable one costs neither a
// file nor a request.
std::expected<fs::path, std::string> download_package(const UpdateManager& manager, const Environment& env,
                                                      const Release& offer, std::stop_token stop) {
  auto key = minisign::parse_public_key(env.public_key);
  if (!key) return std::unexpected("this build carries no valid verification key (" + key.error() + ")");
  auto signature = minisign::parse_signature(offer.signature);
  if (!signature) return std::unexpected(signature.error());

  // The result is not looked at here: if the folder could not be made, opening the part file below
  // fails and reports it.
  std::error_code ec;
  fs::create_directories(env.downloads_dir, ec);
  const fs::path done = env.downloads_dir / ("velk-" + file_safe(offer.version) + ".tar");
  const fs::path part = fs::path(done.string() + ".part");
  std::ofstream out(part, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected("cannot write " + part.string());
  auto fail = [&](std::string why) -> std::expected<fs::path, std::string> {
    out.close();
    fs::remove(part, ec);
    return std::unexpected(std::move(why));
  };

  net::Request request;
  request.url = offer.url;
  request.headers.push_back({"Accept", "application/octet-stream"});
  request.max_redirects = 5;
  auto exchange = net::Exchange::start(request, env.download_limits, stop);
  if (!exchange) return fail(exchange.error().message);
  const int status = (*exchange)->status();
  if (status < 200 || status > 299) return fail("Download request failed with status: " + std::to_string(status));
  const std::uint64_t announced = announced_size(**exchange);
  // The size named by the release is the exact expectation and takes precedence; `max_package` is
  // only the ceiling for a release that names none.
  const std::uint64_t limit = offer.size ? *offer.size : env.max_package;
  if (announced > limit) return fail("the package is larger than the release says");

  minisign::Verifier verifier;
  std::uint64_t received = 0;
  // Counting from the start of the transfer holds back the first event too. With 100 ms between
  // events, chunks at 40, 90 and 130 ms send one event, at 130 ms.
  auto last_event = env.monotonic();
  for (;;) {
    auto chunk = (*exchange)->next_chunk();
    if (!chunk) return fail(chunk.error().message);
    if (!*chunk) break;
    const std::string& bytes = **chunk;
    received += bytes.size();
    // The announced length may be unknown or wrong, so the bytes that really arrive are counted
    // too, before the excess is written.
    if (received > limit) return fail("the package is larger than the release says");
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    verifier.update(bytes);
    const auto now = env.monotonic();
    // The event goes out under the status lock, so the window never sees counts go backwards.
    manager.change([&](UpdateStatus& s) {
      s.downloaded += bytes.size();
      s.total = announced;
      if (now - last_event >= env.progress_every) {
        last_event = now;
        send(env, s);
      }
    });
  }
  // Closing flushes the buffer, so a full disk may show only now. The stream also remembers any
  // earlier failed write.
  out.close();
  if (!out) return fail("cannot write " + part.string());
  // The loop already refused a package that is too long, so this catches one that ended early,
  // such as 990 bytes of 1000.
  if (offer.size && received != *offer.size) {
    return fail("the package has " + std::to_string(received) + " bytes, the release names " +
                std::to_string(*offer.size));
  }
  if (auto verified = verifier.check(*key, *signature); !verified) return fail(verified.error());
  fs::rename(part, done, ec);
  // The message is built before `fail` runs, which matters because `fail` reuses `ec` when it
  // removes the part file.
  if (ec) return fail(ec.message());
  return done;
}

// Unpacks and tries the new version in a sibling folder, then exchanges that folder with the
// installed one. A failure up to and including the exchange leaves the installed folder as it was.
std::expected<RestartPlan, std::string> put_in_place(const fs::path& package, const Release& offer,
                                                     const Environment& env) {
  const fs::path program = env.program_file;
  const fs::path folder = program.parent_path();
  std::error_code ec;
  if (program.empty() || !fs::exists(folder / kPackageMark, ec)) {
    return std::unexpected("this copy of VELK was not installed from a release package (" + folder.string() +
                           "); update it the way it was installed");
  }
  const fs::path staging = beside(folder, ".new");
  const fs::path previous = beside(folder, ".old");
  // An old folder from an earlier update would block the rename at the end, since a directory
  // cannot be renamed onto one that is not empty.
  fs::remove_all(previous, ec);
  if (auto unpacked = util::unpack_tar(package, staging); !unpacked) return std::unexpected(unpacked.error());
  auto fail = [&](std::string why) -> std::expected<RestartPlan, std::string> {
    fs::remove_all(staging, ec);
    return std::unexpected(std::move(why));
  };
  const fs::path fresh = staging / program.filename();
  if (!fs::exists(staging / kPackageMark, ec) || !fs::is_regular_file(fresh, ec) || ::access(fresh.c_str(), X_OK) != 0)
    return fail("the package holds no VELK program");
  // The new program must start and name the offered version before it replaces the old one.
  util::Command probe{fresh.string(), {"--version"}, {}, staging};
  auto answer = util::run_with_timeout(probe, std::nullopt, env.version_probe_limit);
  if (!answer) return fail(answer.error());
  // The program's line end has to go before parsing: "1.3.0\n" becomes "1.3.0".
  const std::string said = trimmed(answer->stdout_text);
  if (answer->code != 0 || !same_version(said, offer.version))
    return fail("the new program reports version \"" + said + "\" instead of " + offer.version);

  if (!exchange_paths(staging, folder)) return fail(std::string("cannot swap the program folder: ") + std::strerror(errno));
  // After the exchange the staging path holds the old version. If it cannot be renamed, the plan
  // names the staging path instead, so the way back still works.
  fs::rename(staging, previous, ec);
  return RestartPlan{folder / program.filename(), folder, ec ? staging : previous};
}

void set_pending_restart(RestartPlan plan) {
  std::lock_guard lock(g_restart_mutex);
  g_restart = std::move(plan);
}

std::optional<RestartPlan> take_pending_restart() {
  std::lock_guard lock(g_restart_mutex);
  // Emptying the slot while taking the plan means one plan is handed out only once.
  return std::exchange(g_restart, std::nullopt);
}

// Replaces this process with the new program and so returns only when that failed, with the
// reasons.
std::string restart_into(const RestartPlan& plan, const std::vector<std::string>& arguments) {
  auto exec = [&](const fs::path& program) {
    std::vector<char*> argv;
    std::vector<std::string> args = arguments;
    if (args.empty()) args.push_back(program.string());
    // The first argument becomes the program's path and the rest pass through. `argv` points into
    // `args`, so `args` must not change once the pointers are collected.
    args[0] = program.string();
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The new program starts with none of this one's connections, servers or store files; when
    // it cannot start, this one goes on with them.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(program.c_str(), argv.data());
    // A successful `execv` does not return, so reaching this line means `errno` holds its error.
    return std::string(std::strerror(errno));
  };
  std::string why = exec(plan.program);
  util::logf("UPDATE", "Neue Version startet nicht: {}", why);
  // Back to the old folder and the old program.
  if (exchange_paths(plan.previous, plan.folder)) why += "; old program: " + exec(plan.program);
  return why;
}

void clean_leftovers(const fs::path& program_folder) {
  std::error_code ec;
  // Both names are cleared because the old version may sit under either one, depending on whether
  // the last rename in `put_in_place` worked.
  fs::remove_all(beside(program_folder, ".old"), ec);
  fs::remove_all(beside(program_folder, ".new"), ec);
}

std::expected<void, std::string> install_update(const UpdateManager& manager, const Environment& env,
                                                std::stop_token stop) {
  // This refusal and the one for a missing offer return before the status is touched, so they send
  // no event.
  if (env.agent_busy && env.agent_busy()) return std::unexpected(i18n::message("update_busy"));
  if (env.stop_desktop) env.stop_desktop();
  std::optional<Release> offer = manager.pending();
  if (!offer) return std::unexpected(i18n::message("update_not_available"));

  // Reports a failure in the log, the status and the return value alike. The pending offer is not
  // cleared, so the installation can be tried again.
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    util::log("UPDATE", text);
    UpdateStatus s = manager.change_and_copy([&](UpdateStatus& st) {
      st.state = "error";
      st.error = text;
    });
    send(env, s);
    return std::unexpected(std::move(text));
  };

  // The counts must restart at zero because `download_package` adds to `downloaded` chunk by
  // chunk.
  send(env, manager.change_and_copy([](UpdateStatus& s) {
    s.state = "downloading";
    s.error.clear();
    s.downloaded = 0;
    s.total = 0;
  }));
  auto package = download_package(manager, env, *offer, stop);
  if (!package) return fail(i18n::message("update_download_failed", {package.error()}));

  // Only the state changes, so this event also carries the final byte counts, which the throttled
  // progress events may have left out.
  send(env, manager.change_and_copy([](UpdateStatus& s) { s.state = "installing"; }));
  auto plan = put_in_place(*package, *offer, env);
  std::error_code ec;
  // The package is no longer needed whether or not it could be put in place, so it goes before the
  // result is examined.
  fs::remove(*package, ec);
  if (!plan) return fail(i18n::message("update_install_failed", {plan.error()}));
  // Without a restart callback, having the new version in place already counts as success.
  if (!env.restart) return {};
  if (auto restarted = env.restart(*plan); !restarted) {
    // The old folder comes back, so the running program matches its files again.
    exchange_paths(plan->previous, plan->folder);
    fs::remove_all(plan->previous, ec);
    return fail(i18n::message("update_install_failed", {restarted.error()}));
  }
  return {};
}

}  // namespace velk::updater
