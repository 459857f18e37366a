#pragma once
// The host's contact with the cloud and with buyers: announcing the offered models with their
// free slots, taking buyers' connections and streams while hosting, and the cloud's test jobs.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "mesh/host/offer.hpp"
#include "mesh/host/offer_state.hpp"
#include "mesh/host/serve.hpp"
#include "mesh/node/node.hpp"

namespace velk::mesh::host {

inline constexpr std::string_view kAnnouncePath = "/api/mesh/announce";
inline constexpr std::string_view kTestPath = "/api/mesh/test";
// Test jobs running at once; further jobs are turned down until one ends.
inline constexpr int kMaxTestJobs = 2;

struct TestJob {
  static constexpr std::string_view json_name = "TestJob";
  std::string id;
  std::string model;
  Provider target;
  Signed reservation;
  std::string prompt;
  std::uint32_t seed = 0;
  std::uint32_t tokens = 0;
};

template <class V>
void fields(V& v, TestJob& j) {
  v.required("id", j.id);
  v.required("model", j.model);
  v.required("target", j.target);
  v.required("reservation", j.reservation);
  v.required("prompt", j.prompt);
  v.required("seed", j.seed);
  v.required("tokens", j.tokens);
}

std::expected<TestJob, std::string> test_job_from_value(const json::Json& value);

struct OfferLists {
  std::vector<OfferedModel> offered;
  std::vector<std::pair<std::string, std::string>> prepared;  // (id, digest)
};

struct HostHardware {
  std::string gpu;
  double vram_gb = 0;
  double ram_gb = 0;
};

// What hosting reaches outside the node; the program binds these, tests bind stubs.
struct HostLinks {
  // Refreshes the model offer (checks the local server and the cloud's catalogue).
  std::function<std::expected<OfferLists, OfferFailure>(const settings::AppSettings&)> refresh_offer;
  std::function<HostHardware()> hardware;
  std::string version;
  ServeLinks serve;
  // Buys the job's answer from its target and reports to the cloud. Unset: the job is reported
  // to the cloud as aborted.
  std::function<void(const TestJob&, Mesh&, const CloudAccess&)> test_purchase;
  std::function<std::chrono::steady_clock::time_point()> steady = [] { return std::chrono::steady_clock::now(); };
};

// Every announce of one host: its links and the time of the last offer refresh.
class Host {
 public:
  Host(std::shared_ptr<Mesh> mesh, HostLinks links);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // One announce; never runs twice at once.
  AnnounceOutcome announce(const CloudAccess& access, const settings::AppSettings& settings);
  // Stops taking buyers: no new connections (a late one is closed with "not offering"), live
  // ones closed. Streams being served run to their end.
  void stop();
  int test_jobs_running() const;

 private:
  struct Shared;
  // The endpoint's handler holds the node and (weakly) the shared part, never the Host.
  static void start_accepting(const std::shared_ptr<Mesh>& mesh, const std::shared_ptr<Shared>& shared,
                              const std::shared_ptr<quic::Endpoint>& endpoint, std::uint64_t generation);
  static void take_connection(Mesh& mesh, Shared& shared, quic::Connection connection, std::uint64_t generation);
  static void forget_closed(Mesh& mesh, Shared& shared);
  void run_test_job(TestJob job, CloudAccess access);

  std::shared_ptr<Mesh> mesh_;
  std::shared_ptr<Shared> shared_;
};

// The announce body: keys sorted, models offered then prepared, and the largest request the host
// takes ("request_bytes"), which buyers check a request against before they reserve.
json::Json announce_body(const Mesh& mesh, const quic::Endpoint& endpoint, const OfferLists& lists,
                         std::uint32_t slots, std::uint32_t free, const std::map<std::string, std::uint32_t>& speeds,
                         const HostHardware& hardware, const std::string& version, std::string_view relay);

// mesh_slots within 1..8.
std::uint32_t slot_setting(std::uint32_t setting);

}  // namespace velk::mesh::host
