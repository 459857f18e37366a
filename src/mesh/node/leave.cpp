#include "mesh/node/leave.hpp"

#include <condition_variable>
#include <thread>

#include "mesh/node/stream.hpp"
#include "mesh/node/tasks.hpp"

namespace velk::mesh {

std::shared_ptr<const MeshLinks> links(const Mesh& mesh) {
  std::lock_guard lock(mesh.links_lock);
  if (mesh.links) return mesh.links;
  static const auto unbound = std::make_shared<const MeshLinks>();
  return unbound;
}

void bind_links(Mesh& mesh, MeshLinks bound) {
  auto made = std::make_shared<const MeshLinks>(std::move(bound));
  std::lock_guard lock(mesh.links_lock);
  mesh.links = std::move(made);
}

HostView host_view(const Mesh& mesh) {
  auto l = links(mesh);
  return l->host_view ? l->host_view() : HostView{};
}

std::optional<Preparing> preparing(const Mesh& mesh) {
  auto l = links(mesh);
  return l->preparing ? l->preparing() : std::nullopt;
}

nlohmann::json prices(const Mesh& mesh) {
  auto l = links(mesh);
  auto list = l->prices ? l->prices() : nlohmann::json::array();
  return list.is_array() ? list : nlohmann::json::array();
}

void host_leave(Mesh& mesh, const HostEnv& env, LeaveOptions options) {
  auto l = links(mesh);
  if (l->stop_accepting) l->stop_accepting();
  std::vector<quic::Connection> connections;
  if (l->take_connections) connections = l->take_connections();
  // One buyer after the other: a buyer that never takes its "bye" costs the leave `bye_wait`.
  for (auto& connection : connections) {
    auto stream = connection.open_uni();
    if (!stream) continue;
    (void)send_frame(*stream, Msg{msg::Bye{}});
    (void)stream->finish();
    (void)stream->wait_taken(options.bye_wait);
  }
  // Nobody owns these connections any more: close them rather than leave them to the idle time-out.
  for (auto& connection : connections) connection.close(kNotOfferingCode, "not offering");
  connections.clear();
  if (l->drop_chats) l->drop_chats();
  if (l->upload_receipts) l->upload_receipts();
  if (auto access = env.cloud_access()) (void)cloud_post_json(*access, "/api/mesh/leave", {{"endpoint", mesh.node_id}});
}

void buyer_exit(Mesh& mesh) {
  std::map<std::string, BuyerChat> taken;
  std::map<std::string, std::shared_ptr<BuyerState::SharedConnection>> connections;
  {
    std::lock_guard lock(mesh.buyer.chats_lock);
    taken.swap(mesh.buyer.chats);
    mesh.buyer.idle_own_chats.clear();
    std::lock_guard shared(mesh.buyer.connections_lock);
    connections.swap(mesh.buyer.connections);
  }
  // The connections the chats shared close with the last of their holders.
  connections.clear();
  buyer::upload_receipts(mesh.buyer);
  auto env = mesh.buyer.app();
  auto access = env ? env->cloud_access() : std::nullopt;
  if (!access) return;
  for (const auto& [id, chat] : taken)
    (void)cloud_post_json(*access, "/api/mesh/release", {{"reservation", chat.reservation.body.id}});
}

void shutdown(const std::shared_ptr<Mesh>& mesh, const std::shared_ptr<const HostEnv>& env,
              std::chrono::milliseconds limit, LeaveOptions options) {
  struct Done {
    std::mutex lock;
    std::condition_variable changed;
    int left = 2;
  };
  auto done = std::make_shared<Done>();
  auto finished = [done] {
    std::lock_guard lock(done->lock);
    --done->left;
    done->changed.notify_all();
  };
  // Detached, each holding what it uses: work still running at the limit ends with the process.
  std::thread([mesh, env, options, finished] {
    // Without the program's link the host never started: it has nobody to leave.
    if (env) host_leave(*mesh, *env, options);
    finished();
  }).detach();
  std::thread([mesh, finished] {
    buyer_exit(*mesh);
    finished();
  }).detach();
  std::unique_lock lock(done->lock);
  done->changed.wait_for(lock, limit, [&] { return done->left == 0; });
}

}  // namespace velk::mesh
