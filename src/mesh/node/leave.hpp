#pragma once
// Leaving the mesh: the host says goodbye to its buyers, forgets its chats, hands in its receipts
// and tells the cloud; at the program's exit the buyer also gives back its reservations.
//
// The node reaches the host's work (its status, chats, receipts, connections and model
// preparation) and the buyer's price list through `MeshLinks`, bound once when that work starts.
// Until then every link answers as a host that has not started: not offering, nothing counted,
// nothing to leave, and a preparation that cannot begin.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh/node/node.hpp"

namespace velk::mesh {

// What the window sees of the host at this moment.
struct HostView {
  bool offering = false;
  std::string reason;
  std::string detail;
  std::vector<std::string> models;
  std::uint64_t chats = 0;
  std::uint64_t answers = 0;
  std::int64_t earned = 0;
  std::uint64_t pending_receipts = 0;
  std::string download;       // the model being prepared now; empty when none
  unsigned download_pct = 0;  // 0 to 100
};

struct Preparing {
  std::string model;
  unsigned percent = 0;
};

struct MeshLinks {
  std::function<HostView()> host_view;
  std::function<std::optional<Preparing>()> preparing;
  // Forgets an earlier failure of `model` and starts its preparation in the background from the
  // catalogue entry (its "parts"); answers at once.
  std::function<std::expected<void, std::string>(std::string base, std::string model, nlohmann::json entry)> prepare;
  // The buyer's price list: the "models" of the cloud's prices, each one written as a JSON object.
  std::function<nlohmann::json()> prices;

  // The host's leave, in its order: turn away new connections; hand out (and forget) every live
  // buyer connection; drop the host's chats and clear "announced"; upload the receipt book.
  std::function<void()> stop_accepting;
  std::function<std::vector<quic::Connection>()> take_connections;
  std::function<void()> drop_chats;
  std::function<void()> upload_receipts;
};

// The links in force; an empty record (every link unbound) before they are bound.
std::shared_ptr<const MeshLinks> links(const Mesh& mesh);
void bind_links(Mesh& mesh, MeshLinks links);

// Each member answers as described for the host that has not started when its link is unbound.
HostView host_view(const Mesh& mesh);
std::optional<Preparing> preparing(const Mesh& mesh);
nlohmann::json prices(const Mesh& mesh);

struct LeaveOptions {
  std::chrono::milliseconds bye_wait{1'000};  // how long one buyer may take to take the "bye"
};

// The host leaves: every buyer gets a "bye" on a stream of its own, the chats go, the receipts
// are uploaded and, while signed in, the cloud hears POST /api/mesh/leave. Never fails; the
// registration and the endpoint stay.
void host_leave(Mesh& mesh, const HostEnv& env, LeaveOptions options = {});

// The buyer's share of the exit: its chats are taken out, its receipts uploaded, and (signed in)
// each chat's reservation given back with POST /api/mesh/release, in order.
void buyer_exit(Mesh& mesh);

// The mesh's share of the program's exit: the host's leave and the buyer's exit side by side,
// returning when both are done or after `limit`, whichever comes first; work still running then
// is abandoned. Call it from a thread that no mesh work needs.
void shutdown(const std::shared_ptr<Mesh>& mesh, const std::shared_ptr<const HostEnv>& env,
              std::chrono::milliseconds limit = std::chrono::milliseconds{3'000}, LeaveOptions options = {});

}  // namespace velk::mesh
