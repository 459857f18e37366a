#include "mesh/host/announce.hpp"

#include <cmath>
#include <condition_variable>
#include <limits>
#include <thread>

#include "mesh/node/cloud.hpp"
#include "mesh/wire/frame.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"
#include "util/worker_pool.hpp"

namespace velk::mesh::host {
namespace {

using namespace std::chrono_literals;


std::uint64_t gb_mb(double gb) {
  const double mb = std::floor(gb * 1024.0);
  if (!(mb > 0)) return 0;
  if (mb >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(mb);
}

}  // namespace

// Buyers' streams are served by a few long-lived workers: a turn waits for its slot and its
// local model on one of them. One node has a few of them at most (its places in the host's
// intake), so the rest stay for others; a stream that finds them all busy and the queue full is
// answered "busy" at once.
constexpr std::size_t kServeWorkers = 16;
constexpr std::size_t kServeQueue = 128;
// Saving and uploading the receipt book after turns, one at a time.
constexpr std::size_t kBackgroundQueue = 64;

struct Host::Shared {
  HostLinks links;
  std::mutex announce_lock;  // one announce at a time
  std::optional<std::chrono::steady_clock::time_point> last_refresh;
  std::optional<HostHardware> hardware;
  std::atomic<std::uint64_t> generation{0};  // a new one for every start of accepting
  std::atomic<int> test_jobs{0};

  // Made when the host first takes buyers, then kept: no turn starts a thread.
  std::mutex serving_lock;
  std::shared_ptr<util::WorkerPool> workers;
  std::shared_ptr<util::WorkerPool> background;
  std::shared_ptr<KeepAlive> keep_alive;
  ServeLinks serve;  // links.serve with the background worker and the keep-alive bound

  // Every connection taken while accepting, the older ones of a buyer too, until it closes.
  std::mutex live_lock;
  std::vector<quic::Connection> live;

  // The endpoint whose new connections and streams this host takes (its I/O thread hands them
  // over), while accepting.
  std::weak_ptr<quic::Endpoint> serving_on;
};

std::expected<TestJob, std::string> test_job_from_value(const json::Json& value) {
  return json::from_value<TestJob>(value, json::ArrayForm::allowed);
}

std::uint32_t slot_setting(std::uint32_t setting) { return std::clamp<std::uint32_t>(setting, 1, 8); }

json::Json announce_body(const Mesh& mesh, const quic::Endpoint& endpoint, const OfferLists& lists,
                         std::uint32_t slots, std::uint32_t free, const std::map<std::string, std::uint32_t>& speeds,
                         const HostHardware& hardware, const std::string& version, std::string_view relay) {
  json::Json models = json::Json::array();
  const auto offer = [&](const std::string& id, const std::string& digest, std::uint32_t tps) {
    models.push_back({{"digest", digest}, {"free", free}, {"id", id}, {"slots", slots}, {"tps", tps}});
  };
  for (const auto& m : lists.offered) {
    auto speed = speeds.find(m.id);
    offer(m.id, m.digest, speed == speeds.end() ? 0 : speed->second);
  }
  for (const auto& [id, digest] : lists.prepared) offer(id, digest, 0);
  json::Json addrs = json::Json::array();
  for (const auto& a : endpoint.direct_addresses()) addrs.push_back(a);
  return {{"addrs", std::move(addrs)},
          {"endpoint", mesh.node_id},
          {"gpu", hardware.gpu},
          {"models", std::move(models)},
          {"ram_mb", gb_mb(hardware.ram_gb)},
          {"relay", std::string(relay)},
          {"request_bytes", mesh.host.intake.limits().request_bytes()},
          {"version", version},
          {"vram_mb", gb_mb(hardware.vram_gb)}};
}

Host::Host(std::shared_ptr<Mesh> mesh, HostLinks links) : mesh_(std::move(mesh)), shared_(std::make_shared<Shared>()) {
  shared_->links = std::move(links);
}

Host::~Host() {
  stop();
  // The turns still being served end (their connections are closed), and the book's last save
  // and upload run before the host is gone.
  std::shared_ptr<util::WorkerPool> workers, background;
  {
    std::lock_guard lock(shared_->serving_lock);
    workers = std::move(shared_->workers);
    background = std::move(shared_->background);
  }
  if (workers) workers->wait_idle(std::chrono::seconds(10));
  workers.reset();
  if (background) background->wait_idle(std::chrono::seconds(10));
}

int Host::test_jobs_running() const { return shared_->test_jobs.load(); }

AnnounceOutcome Host::announce(const CloudAccess& access, const settings::AppSettings& settings) {
  std::lock_guard serial(shared_->announce_lock);
  auto& host = mesh_->host;
  const auto failed = [](std::string code, std::string detail) {
    return AnnounceOutcome{AnnounceOutcome::Kind::failed, std::move(code), std::move(detail)};
  };

  // 1. Registered with this login.
  if (auto registered = node_start(*mesh_, access); !registered) return failed("error", registered.error());

  // 2./3. The offer, refreshed when a preparation finished, every ten minutes, and every minute
  // while nothing is offered.
  const auto now = shared_->links.steady();
  bool offered_empty = false;
  {
    std::lock_guard lock(host.offered_lock);
    offered_empty = host.offered.empty();
  }
  bool refresh = host.refresh_due.exchange(false);
  if (!refresh) {
    if (!shared_->last_refresh) refresh = true;
    else if (now - *shared_->last_refresh > 600s) refresh = true;
    else if (offered_empty && now - *shared_->last_refresh > 60s) refresh = true;
  }
  if (refresh) {
    shared_->last_refresh = now;
    auto lists = shared_->links.refresh_offer ? shared_->links.refresh_offer(settings)
                                              : std::expected<OfferLists, OfferFailure>(
                                                    std::unexpected(OfferFailure{"no_ollama", "no local model server"}));
    std::lock_guard lock(host.offer_error_lock);
    if (!lists) {
      host.last_offer_error = std::make_pair(lists.error().code, lists.error().detail);
      return failed(lists.error().code, lists.error().detail);
    }
    host.last_offer_error.reset();
    std::lock_guard offered(host.offered_lock);
    host.offered = std::move(lists->offered);
    host.prepared = std::move(lists->prepared);
  } else {
    std::lock_guard lock(host.offer_error_lock);
    if (host.last_offer_error) return failed(host.last_offer_error->first, host.last_offer_error->second);
  }

  // 5. Something to offer.
  OfferLists lists;
  {
    std::lock_guard lock(host.offered_lock);
    lists.offered = host.offered;
    lists.prepared = host.prepared;
  }
  if (lists.offered.empty() && lists.prepared.empty()) return {AnnounceOutcome::Kind::nothing, {}, {}};

  // 6. Slots: a new count brings a new pool.
  const std::uint32_t slots = slot_setting(settings.mesh_slots);
  if (host.slot_count.exchange(slots) != slots) {
    std::lock_guard lock(host.slots_lock);
    host.slots = std::make_shared<SlotPool>(slots);
  }

  // 7. Take buyers' connections.
  auto endpoint = build_endpoint(*mesh_);
  if (!endpoint) return failed("error", endpoint.error());
  // The endpoint hands every new connection and every stream with its first message to this
  // host on its own I/O thread; a rebuilt endpoint is taken up at the next announce.
  {
    std::lock_guard lock(shared_->serving_lock);
    if (!host.accepting || shared_->serving_on.lock() != *endpoint) {
      const auto generation = ++shared_->generation;
      host.accepting = true;
      shared_->serving_on = *endpoint;
      start_accepting(mesh_, shared_, *endpoint, generation);
    }
  }

  // 8.-13. The announce.
  const std::uint32_t free = host.slot_pool()->available();
  std::map<std::string, std::uint32_t> speeds;
  {
    std::lock_guard lock(host.speeds_lock);
    speeds = host.speeds;
  }
  if (!shared_->hardware) shared_->hardware = shared_->links.hardware ? shared_->links.hardware() : HostHardware{};
  const auto reg = registration(*mesh_);
  const auto body = announce_body(*mesh_, **endpoint, lists, slots, free, speeds, *shared_->hardware,
                                  shared_->links.version, reg ? reg->relay : "");
  auto answer = cloud_post_json(access, kAnnouncePath, body);
  if (!answer) return failed("error", answer.error());

  // 14. A test job, when the cloud asks for one.
  if (answer->is_object())
    if (auto test = answer->find("test"); test != answer->end() && !test->is_null())
      if (auto job = test_job_from_value(*test)) run_test_job(std::move(*job), access);

  host.announced = true;
  return {AnnounceOutcome::Kind::offered, {}, {}};
}

void Host::stop() {
  auto& host = mesh_->host;
  {
    std::lock_guard lock(shared_->serving_lock);
    host.accepting = false;
    ++shared_->generation;
    if (auto endpoint = shared_->serving_on.lock()) endpoint->set_incoming_handler(nullptr);
    shared_->serving_on.reset();
  }
  host.announced = false;
  std::map<std::string, quic::Connection> latest;
  {
    std::lock_guard lock(host.connections_lock);
    latest.swap(host.connections);
  }
  std::vector<quic::Connection> live;
  {
    std::lock_guard lock(shared_->live_lock);
    live.swap(shared_->live);
  }
  for (auto& [buyer, connection] : latest) connection.close(kNotOfferingCode, "not offering");
  for (auto& connection : live) connection.close(kNotOfferingCode, "not offering");
}

void Host::start_accepting(const std::shared_ptr<Mesh>& mesh, const std::shared_ptr<Shared>& shared,
                           const std::shared_ptr<quic::Endpoint>& endpoint, std::uint64_t generation) {
  // Under serving_lock: the pools exist before the first stream can come.
  if (!shared->workers) {
    shared->background = std::make_shared<util::WorkerPool>("mesh host book", 1, kBackgroundQueue);
    shared->keep_alive = std::make_shared<KeepAlive>(shared->links.serve.options.keep_alive);
    shared->serve = shared->links.serve;
    shared->serve.keep_alive = shared->keep_alive;
    std::weak_ptr<util::WorkerPool> weak_book = shared->background;
    shared->serve.later = [weak_book](std::function<void()> work) {
      auto pool = weak_book.lock();
      // A full queue already holds a save and an upload that will carry this change too.
      if (pool) (void)pool->try_post([work = std::move(work)](std::stop_token) { work(); });
    };
    shared->workers = std::make_shared<util::WorkerPool>("mesh host serve", kServeWorkers, kServeQueue);
  }
  std::weak_ptr<Shared> weak = shared;
  std::weak_ptr<util::WorkerPool> weak_workers = shared->workers;
  const ServeLinks serve = shared->serve;
  // Runs on the endpoint's I/O thread: it only registers a connection or posts a stream.
  endpoint->set_incoming_handler([mesh, weak, weak_workers, serve, generation](quic::Incoming incoming) {
    auto shared = weak.lock();
    if (!shared) return;
    if (!incoming.stream.valid()) {
      take_connection(*mesh, *shared, std::move(incoming.connection), generation);
      return;
    }
    const std::string buyer = incoming.connection.peer_id();
    const auto refuse = [&](const char* why) {
      // The buyer hears so at once, nothing waits on it.
      (void)incoming.stream.write(encode_frame(error_frame("", "busy", why)), std::chrono::milliseconds(0));
      (void)incoming.stream.finish();
    };
    // One node's streams in the queue and on the workers are bounded, whatever it opens.
    auto place = std::make_shared<Intake::Place>(mesh->host.intake.node_place(buyer));
    if (!*place) return refuse("too many requests from one node");
    quic::Stream stream = incoming.stream;
    quic::Connection connection = incoming.connection;
    auto workers = weak_workers.lock();
    const bool posted =
        workers && workers->try_post([mesh, serve, buyer, stream, connection, place](std::stop_token stop) mutable {
          // The place goes with the stream: the turn gives it back before it ends the stream.
          auto served = serve_request(*mesh, serve, buyer, std::move(stream), std::move(*place), stop);
          if (served) return;
          util::logf("MESH", "Auftrag abgebrochen: {}", served.error());
          // A connection that has shown no valid reservation and failed a request (a greeting that
          // is not one, a reservation that does not hold) gets no second try on the same handshake.
          if (!connection.proven()) connection.close(quic::busy_code, "no reservation");
        });
    if (!posted) refuse("all slots busy");
  });
}

void Host::take_connection(Mesh& mesh, Shared& shared, quic::Connection connection, std::uint64_t generation) {
  auto& host = mesh.host;
  if (!host.accepting || shared.generation != generation) {
    connection.close(kNotOfferingCode, "not offering");
    return;
  }
  // Closed ones leave the lists as new ones come: their number stays bounded by the endpoint's.
  forget_closed(mesh, shared);
  {
    std::lock_guard lock(host.connections_lock);
    host.connections[connection.peer_id()] = connection;
  }
  std::lock_guard lock(shared.live_lock);
  shared.live.push_back(std::move(connection));
}

void Host::forget_closed(Mesh& mesh, Shared& shared) {
  std::vector<quic::Connection> gone;
  {
    std::lock_guard lock(shared.live_lock);
    for (auto it = shared.live.begin(); it != shared.live.end();) {
      if (it->closed()) {
        gone.push_back(std::move(*it));
        it = shared.live.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (gone.empty()) return;
  // A buyer's entry goes with its connection; a newer connection of the same buyer stays.
  std::lock_guard lock(mesh.host.connections_lock);
  std::erase_if(mesh.host.connections, [](const auto& entry) { return entry.second.closed(); });
}

void Host::run_test_job(TestJob job, CloudAccess access) {
  if (shared_->test_jobs.fetch_add(1) >= kMaxTestJobs) {
    --shared_->test_jobs;
    util::logf("MESH", "Testauftrag abgelehnt: {} laufen schon", kMaxTestJobs);
    return;
  }
  util::spawn_task("mesh-test-job", [mesh = mesh_, shared = shared_, job = std::move(job),
                                     access = std::move(access)](std::stop_token) {
    if (shared->links.test_purchase) {
      shared->links.test_purchase(job, *mesh, access);
    } else {
      const json::Json report = {{"aborted", true}, {"id", job.id}, {"note", "test purchase unavailable"}, {"similarity", 0.0}};
      if (auto sent = cloud_post_json(access, kTestPath, report); !sent)
        util::logf("MESH", "Testkauf nicht gemeldet: {}", sent.error());
    }
    --shared->test_jobs;
  });
}

}  // namespace velk::mesh::host
