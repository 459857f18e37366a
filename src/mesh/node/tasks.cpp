#include "mesh/node/tasks.hpp"

#include <algorithm>
#include <condition_variable>

#include "mesh/node/host_prune.hpp"

#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::mesh {
namespace {

// False when `stop` fired before `limit` ran out.
bool sleep_for(std::chrono::milliseconds limit, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, limit, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

namespace buyer {

std::vector<RemovedChat> sweep_idle_chats(BuyerState& buyer, Clock::time_point now, std::chrono::milliseconds idle) {
  std::vector<RemovedChat> removed;
  std::lock_guard chats(buyer.chats_lock);
  for (auto it = buyer.chats.begin(); it != buyer.chats.end();) {
    // A chat whose turn is running is in use, however long ago its last receipt came.
    if (it->second.turns == 0 && now - it->second.last_used >= idle) {
      buyer.idle_own_chats.erase(it->first);
      removed.push_back({it->first, std::move(it->second)});
      it = buyer.chats.erase(it);
    } else {
      ++it;
    }
  }
  std::lock_guard locks(buyer.chat_locks_lock);
  std::erase_if(buyer.chat_locks, [&](const auto& entry) {
    return !buyer.chats.contains(entry.first) && entry.second.use_count() == 1;
  });
  return removed;
}

void upload_receipts(BuyerState& buyer) {
  std::vector<SignedReceipt> taken;
  {
    std::lock_guard lock(buyer.receipts_lock);
    taken.swap(buyer.receipts);
  }
  if (taken.empty()) return;
  auto put_back = [&] {
    std::lock_guard lock(buyer.receipts_lock);
    buyer.receipts.insert(buyer.receipts.end(), taken.begin(), taken.end());
  };
  auto env = buyer.app();
  auto access = env ? env->cloud_access() : std::nullopt;
  if (!access) return put_back();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& receipt : taken) list.push_back(nlohmann::json::parse(signed_receipt_to_value(receipt).dump()));
  if (!cloud_post_json(*access, "/api/mesh/receipts", {{"receipts", list}, {"role", "buyer"}})) return put_back();
  if (buyer.receipt_file) (void)buyer.receipt_file->confirm(taken);
}

void release(BuyerChat chat, BuyerState& buyer, const CloudAccess& access) {
  upload_receipts(buyer);
  (void)cloud_post_json(access, "/api/mesh/release", {{"reservation", chat.reservation.body.id}});
}

void release_connection(BuyerState& buyer, const std::string& host, const quic::Connection& connection,
                        std::string_view reason) {
  if (!connection.valid()) return;
  {
    std::lock_guard chats(buyer.chats_lock);
    for (const auto& [id, chat] : buyer.chats)
      if (chat.connection == connection) return;
    // A turn still reads it: the turn lets it go when it ends.
    if (std::ranges::find(buyer.turn_connections, connection) != buyer.turn_connections.end()) return;
    std::lock_guard shared(buyer.connections_lock);
    if (auto it = buyer.connections.find(host); it != buyer.connections.end() && it->second->connection == connection) {
      if (it->second->holds > 0) return;
      buyer.connections.erase(it);
    }
  }
  // The host's watcher holds the connection too: it ends only when closed.
  quic::Connection(connection).close(0, reason);
}

void idle_sweep_once(Mesh& mesh, Clock::time_point now, std::chrono::milliseconds idle) {
  auto removed = sweep_idle_chats(mesh.buyer, now, idle);
  if (removed.empty()) return;
  auto env = mesh.buyer.app();
  auto access = env ? env->cloud_access() : std::nullopt;
  for (auto& entry : removed) {
    const quic::Connection connection = entry.chat.connection;
    const std::string host = entry.chat.host;
    if (access) release(std::move(entry.chat), mesh.buyer, *access);  // signed out: only dropped
    release_connection(mesh.buyer, host, connection, "released");
  }
}

}  // namespace buyer

void follow_login(Mesh& mesh, const HostEnv& env, LoginWatch& watch, Clock::time_point now,
                  std::chrono::milliseconds retry_after) {
  auto access = env.cloud_access();
  if (!access) {
    if (registration(mesh)) {
      clear_registration(mesh);
      util::log("MESH", "Abgemeldet: Registrierung des Knotens verworfen");
    }
    watch.failed_for.clear();
    return;
  }
  const auto settings = env.settings();
  if (!settings.mesh_use && !settings.mesh_offer) return;
  const std::string identity = registration_identity(*access);
  {
    std::shared_lock lock(mesh.registered_for_lock);
    if (mesh.registered_for == identity && registration(mesh)) return;
  }
  if (watch.failed_for == identity && now - watch.failed_at < retry_after) return;
  auto registered = node_start(mesh, *access);
  if (!registered) {
    watch.failed_for = identity;
    watch.failed_at = now;
    util::logf("MESH", "Registrierung fehlgeschlagen: {}", registered.error());
    return;
  }
  watch.failed_for.clear();
  util::logf("MESH", "Knoten registriert: {}", mesh.node_id);
}

void start_node_task(const std::shared_ptr<Mesh>& mesh, std::shared_ptr<HostEnv> env, NodeTaskOptions options) {
  if (!mesh || !env || !mesh->buyer.set_app(env)) return;
  util::spawn_task("mesh-login", [mesh, env, options](std::stop_token stop) {
    LoginWatch watch;
    bool delivered_once = false;
    do {
      follow_login(*mesh, *env, watch, Clock::now(), options.retry_after);
      // Receipts an earlier run left on disk go up as soon as the login is there.
      if (!delivered_once && env->cloud_access()) {
        delivered_once = true;
        buyer::upload_receipts(mesh->buyer);
      }
    } while (sleep_for(options.login_check, stop));
  });
  // The host follows the login and the sharing switch on its own period: it announces and serves
  // while signed in with sharing on and allowed, and stops both otherwise.
  util::spawn_task("mesh-host", [mesh, env, options](std::stop_token stop) {
    do {
      env->host_pass(mesh);
    } while (sleep_for(options.host_period, stop));
  });
  util::spawn_task("mesh-idle-sweep", [mesh, options](std::stop_token stop) {
    // Receipts a failed upload put back go up again with every pass, so they do not wait for the
    // next purchase.
    while (sleep_for(options.sweep_period, stop)) {
      buyer::idle_sweep_once(*mesh, Clock::now(), options.idle);
      buyer::upload_receipts(mesh->buyer);
    }
  });
  util::spawn_task("mesh-host-prune", [mesh, options](std::stop_token stop) {
    while (sleep_for(options.sweep_period, stop)) {
      const auto unix_now =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      (void)host::prune(mesh->host, Clock::now(), unix_now, options.host_idle);
    }
  });
}

}  // namespace velk::mesh
