/*
 * Joins the mesh node to the program's login, settings and data folder, and runs its hosting side.
 * open_mesh loads the node's key and its buyer state; mesh_env wraps login and settings in an
 * object whose host_pass builds the host's parts on the first call and then runs one pass of the
 * offer loop. That loop announces, leaves and publishes through callbacks set in make_host, while
 * the window's commands go through links bound to the mesh. Both sides share one receipt book and
 * one preparation. Login and settings are read at call time, so a change counts without rebuilding
 * the host.
 */
#include "core/mesh_wiring.hpp"

#include "events/damage.hpp"

#include "core/client_config.hpp"
#include "mesh/buyer/prices.hpp"
#include "mesh/buyer/tokens.hpp"
#include "mesh/buyer/turn.hpp"
#include "mesh/host/announce.hpp"
#include "mesh/host/self_test.hpp"
#include "mesh/node/leave.hpp"
#include "mesh/sharded/sharded.hpp"
#include "mesh/host/probes.hpp"
#include "mesh/identity.hpp"
#include "net/http_client.hpp"
#include "ollama/hardware.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/tasks.hpp"
#include "util/version.hpp"

namespace velk::core {
namespace {

class ProgramMeshEnv : public mesh::HostEnv {
 public:
  ProgramMeshEnv(std::shared_ptr<cloud_link::CloudLink> cloud, vault::Vault vault)
      : cloud_(std::move(cloud)), vault_(std::move(vault)) {}

  std::optional<mesh::CloudAccess> cloud_access() const override {
    auto login = cloud_link::url_and_token(*cloud_);
    if (!login) return std::nullopt;
    mesh::CloudAccess access;
    access.base = std::move(login->base);
    access.token = std::move(login->token);
    access.headers = cloud_->headers;
    return access;
  }

  settings::AppSettings settings() const override { return vault::read_settings(vault_); }

  void host_pass(const std::shared_ptr<mesh::Mesh>& mesh) override {
    // Held for the whole pass, so passes never overlap and the parts are built once even when two
    // threads call together. A long pass makes the next caller wait.
    std::lock_guard lock(host_lock_);
    if (!host_) host_ = make_host(mesh);
    if (host_) host_->loop->pass();
  }

 private:
  // The host's parts, made on the first pass: the receipt book, the model offer, the announce
  // and serving, and the loop that decides whether this computer offers now.
  struct HostRuntime {
    // Members are destroyed from the bottom up: the loop goes before the host, because its
    // callbacks reach the host through a raw pointer to this struct. Keep that order when adding
    // members.
    std::shared_ptr<mesh::host::Preparation> preparation = std::make_shared<mesh::host::Preparation>();
    std::shared_ptr<mesh::host::OfferBook> offers = std::make_shared<mesh::host::OfferBook>();
    std::shared_ptr<mesh::host::ReceiptBook> book;
    std::unique_ptr<mesh::host::Host> host;
    std::unique_ptr<mesh::host::OfferLoop> loop;
  };

  std::string ollama_base() const { return normalize_ollama_base_url(settings().ollama_base_url); }

  // Shared by the serving side, the offer loop and the mesh links. The login is taken once, so one
  // upload uses the same login throughout.
  void upload_receipts(const std::shared_ptr<mesh::Mesh>& mesh, mesh::host::ReceiptBook& book) const {
    auto access = cloud_access();
    // Dereferences the login unchecked, which holds only because the poster is handed over just
    // when there is one; signed out, the book gets a null pointer instead.
    mesh::host::CloudPoster poster = [access](std::string_view path, const json::Json& body) {
      return mesh::cloud_post_json(*access, path, body);
    };
    // A function rather than a ready list: the reservation ids are copied when the book asks for
    // them, and the chats lock is held only for that copying.
    auto live = [mesh] {
      std::vector<std::string> ids;
      std::lock_guard lock(mesh->host.chats_lock);
      for (const auto& [key, chat] : mesh->host.chats) ids.push_back(chat.reservation.id);
      return ids;
    };
    (void)book.upload(access ? &poster : nullptr, live);
  }

  // Fills an environment from one copy of the settings, lets the refresh work on the shared offer
  // book and preparation, then reads both lists back. On a failure the lists are not read and the
  // error goes to the caller.
  std::expected<mesh::host::OfferLists, mesh::host::OfferFailure> refresh_offer(HostRuntime& rt,
                                                                                const settings::AppSettings& s) const {
    mesh::host::OfferEnv env;
    // Taken from the settings passed in, not from ollama_base(), so the whole refresh works with
    // one state even if the user changes the address meanwhile.
    const std::string base = normalize_ollama_base_url(s.ollama_base_url);
    env.ollama_base = base;
    // The local server counts as running when it answers its version; this program does not
    // start it for the mesh.
    env.ensure_local_server = [base]() -> std::expected<void, std::string> {
      net::Limits limits;
      // Limits the whole request, so a server that accepts the connection but stays silent cannot
      // hold up the refresh for longer.
      limits.total = std::chrono::seconds(5);
      net::Request request;
      request.url = base + "/api/version";
      auto answer = net::fetch(request, limits);
      if (!answer) return std::unexpected(answer.error().message);
      // An answer alone is not enough: 204 counts as running, 404 becomes the error text.
      if (answer->status < 200 || answer->status > 299) return std::unexpected(net::status_text(answer->status));
      return {};
    };
    env.fetch_catalogue = [this]() -> std::expected<json::Json, std::string> {
      auto access = cloud_access();
      if (!access) return std::unexpected("signed out");
      return mesh::cloud_get_json(*access, "/api/mesh/models");
    };
    env.mesh_models = s.mesh_models;
    env.memory_mb = [] {
      // Graphics memory comes first in the pair and main memory second, both converted from
      // gigabytes to megabytes.
      const auto hw = ollama::host_hardware();
      return std::pair{mesh::host::gb_to_mb(hw.vram_gb), mesh::host::gb_to_mb(hw.ram_total_gb)};
    };
    env.free_disk = [] { return mesh::host::free_disk_bytes(mesh::host::local_models_dir()); };
    env.start = [prep = rt.preparation](std::string b, std::string model, std::vector<mesh::sharded::Part> parts) {
      mesh::host::start_preparation(prep, std::move(b), std::move(model), std::move(parts),
                                    mesh::host::PreparationPlace{util::data_dir()});
    };
    mesh::host::OfferRefresh refresh(rt.offers, rt.preparation);
    if (auto done = refresh.refresh(env); !done) return std::unexpected(done.error());
    return mesh::host::OfferLists{rt.offers->offered(), rt.offers->prepared()};
  }

  // What the mesh commands and the leave reach of the host and the buyer.
  void bind_window_links(const std::shared_ptr<mesh::Mesh>& mesh, HostRuntime& rt) {
    // The links are handed to the mesh itself, so a shared pointer in them could keep the mesh
    // alive through its own member. Callbacks that need the mesh lock the weak pointer and return
    // an empty result, or do nothing, once it is gone.
    std::weak_ptr<mesh::Mesh> weak = mesh;
    mesh::MeshLinks links;
    links.host_view = [weak, prep = rt.preparation] {
      mesh::HostView view;
      auto m = weak.lock();
      if (!m) return view;
      // One snapshot, so the fields copied from it belong together. Chats and receipts are counted
      // afterwards and can be a moment newer.
      const auto status = m->host.status.snapshot();
      view.offering = status.offering;
      view.reason = status.reason;
      view.detail = status.detail;
      view.models = status.models;
      view.answers = status.answers;
      view.earned = status.earned;
      {
        std::lock_guard lock(m->host.chats_lock);
        view.chats = m->host.chats.size();
      }
      // Receipts and claims are added up: 3 receipts and 2 claims show as 5. Without a book the
      // count keeps its default.
      if (auto book = m->host.receipt_book()) view.pending_receipts = book->receipts().size() + book->claims().size();
      if (auto p = prep->preparing()) {
        view.download = p->model;
        view.download_pct = p->percent;
      }
      return view;
    };
    links.preparing = [prep = rt.preparation]() -> std::optional<mesh::Preparing> {
      auto p = prep->preparing();
      if (!p) return std::nullopt;
      return mesh::Preparing{p->model, p->percent};
    };
    links.prepare = [prep = rt.preparation](std::string base, std::string model,
                                            nlohmann::json entry) -> std::expected<void, std::string> {
      // Drops a failure noted for this model before the new start, and has to run before the name
      // is moved away. The result is success in every case; how the preparation goes shows through
      // `preparing`.
      prep->forget_failure(model);
      mesh::host::start_preparation(prep, std::move(base), std::move(model), mesh::sharded::parts_list(entry),
                                    mesh::host::PreparationPlace{util::data_dir()});
      return {};
    };
    links.prices = [weak] {
      // Stays an array when the mesh is gone, not null, so the reader gets the same type either
      // way.
      nlohmann::json out = nlohmann::json::array();
      auto m = weak.lock();
      if (!m) return out;
      for (const auto& p : mesh::buyer::fetch_prices(*m))
        out.push_back({{"id", p.id}, {"name", p.name}, {"strength", p.strength}, {"vision", p.vision},
                       {"code", p.code}, {"context", p.context}, {"price_in", p.price_in},
                       {"price_out", p.price_out}, {"rate_eur", p.rate_eur}, {"providers", p.providers},
                       {"free", p.free}, {"verified", p.verified}, {"license_note", p.license_note}});
      return out;
    };
    links.stop_accepting = [weak] {
      if (auto m = weak.lock()) m->host.accepting = false;
    };
    links.take_connections = [weak] {
      std::vector<mesh::quic::Connection> out;
      auto m = weak.lock();
      if (!m) return out;
      // Moving out and clearing happen under one lock, so nobody finds a moved-from connection in
      // the map, and the caller can work on the connections without holding it.
      std::lock_guard lock(m->host.connections_lock);
      for (auto& [buyer, connection] : m->host.connections) out.push_back(std::move(connection));
      m->host.connections.clear();
      return out;
    };
    links.drop_chats = [weak] {
      auto m = weak.lock();
      if (!m) return;
      {
        std::lock_guard lock(m->host.chats_lock);
        m->host.chats.clear();
      }
      m->host.announced = false;
    };
    links.upload_receipts = [this, weak, book = rt.book] {
      if (auto m = weak.lock()) upload_receipts(m, *book);
    };
    mesh::bind_links(*mesh, std::move(links));
  }

  // Order counts: the book exists before callbacks copy its pointer, and the host before the loop
  // that calls it. The mesh gets the same book, so the window's count and the uploads agree.
  std::unique_ptr<HostRuntime> make_host(const std::shared_ptr<mesh::Mesh>& mesh) {
    auto rt = std::make_unique<HostRuntime>();
    rt->book = std::make_shared<mesh::host::ReceiptBook>(mesh::host::ReceiptBook::Options{util::data_dir(), {}});
    // A load error is only logged; the book is used all the same and hosting goes on.
    if (auto loaded = rt->book->load(); !loaded) util::logf("MESH", "Quittungsbuch: {}", loaded.error());
    {
      std::lock_guard lock(mesh->host.book_lock);
      mesh->host.book = rt->book;
    }
    // Stays valid after the return, since moving the unique_ptr into host_ leaves the object in
    // place. The callbacks that hold it belong to members of that same object.
    HostRuntime* r = rt.get();
    mesh::host::HostLinks links;
    links.refresh_offer = [this, r](const settings::AppSettings& s) { return refresh_offer(*r, s); };
    links.hardware = [] {
      const auto hw = ollama::host_hardware();
      return mesh::host::HostHardware{hw.gpu_name, hw.vram_gb, hw.ram_total_gb};
    };
    links.version = std::string(util::version());
    links.serve.ollama_base = [this] { return ollama_base(); };
    links.serve.upload_receipts = [this, mesh, book = rt->book] { upload_receipts(mesh, *book); };
    // The cloud's test jobs: bought from their target like any purchase, compared with this
    // computer's own answer and reported. The login and settings are read anew for each job.
    links.test_purchase = [this](const mesh::host::TestJob& job, mesh::Mesh& m, const mesh::CloudAccess&) {
      mesh::tester::TestLinks tester;
      tester.ollama_base = [](const settings::AppSettings& s) { return normalize_ollama_base_url(s.ollama_base_url); };
      mesh::tester::test_purchase(job, m, *this, tester);
    };
    rt->host = std::make_unique<mesh::host::Host>(mesh, std::move(links));

    mesh::host::OfferLoopLinks loop;
    loop.settings = [this] { return settings(); };
    loop.signed_in = [this] { return cloud_access().has_value(); };
    loop.announce = [this, r](const settings::AppSettings& s, std::chrono::steady_clock::time_point&) {
      // The login can end between the loop's `signed_in` question and this call, so it is looked
      // up again; without one the announce fails as "signed_out" before the host is asked.
      auto access = cloud_access();
      if (!access) return mesh::host::AnnounceOutcome{mesh::host::AnnounceOutcome::Kind::failed, "signed_out", ""};
      return r->host->announce(*access, s);
    };
    // Leaving tells the buyers and the cloud; stop then ends the accept loop of this round.
    loop.leave = [this, mesh, r] {
      mesh::host_leave(*mesh, *this);
      r->host->stop();
    };
    loop.publish = [mesh](const mesh::host::OfferStatus& status) {
      // Names are copied under the offer's lock, which is released before the status is set. While
      // not offering, the list stays empty even if offered models are still stored.
      std::vector<std::string> models;
      {
        std::lock_guard lock(mesh->host.offered_lock);
        if (status.offering)
          for (const auto& m : mesh->host.offered) models.push_back(m.id);
      }
      mesh->host.status.set(status.offering, status.reason, status.detail, std::move(models));
    };
    loop.upload_receipts = [this, mesh, book = rt->book] { upload_receipts(mesh, *book); };
    // Comes after the book is set, because a link copies that pointer and later dereferences it.
    bind_window_links(mesh, *rt);
    rt->loop = std::make_unique<mesh::host::OfferLoop>(std::move(loop), mesh::host::system_probes(), rt->preparation);
    return rt;
  }

  std::shared_ptr<cloud_link::CloudLink> cloud_;
  vault::Vault vault_;
  std::mutex host_lock_;
  std::unique_ptr<HostRuntime> host_;
};

}  // namespace

std::shared_ptr<mesh::Mesh> open_mesh(const vault::Vault& vault) {
  const std::filesystem::path key_file = util::data_dir() / "mesh.key";
  std::error_code ec;
  // Asked before the key is loaded, since loading creates a missing file and a first start would
  // then look like a replaced key. symlink_status does not follow links, so a link without a
  // target also counts as present.
  const bool had_key = std::filesystem::exists(std::filesystem::symlink_status(key_file, ec));
  mesh::NodeIdentity identity = mesh::load_or_create_key(util::data_dir(), vault.key());
  // A key that was there and did not open (another computer's vault key, damage) was set aside
  // and a new one made: the window says where the old one is and that this is a new node now.
  if (had_key && identity.created) {
    // Ends as the last set-aside name before the first gap. With "mesh.key.unreadable" and
    // "mesh.key.unreadable.1" present and ".2" missing, the report names ".1"; with none present
    // it names the key file itself.
    std::filesystem::path kept = key_file;
    for (int i = 0; i < mesh::kMostKeptKeys; ++i) {
      const std::filesystem::path aside =
          key_file.string() + ".unreadable" + (i == 0 ? std::string() : "." + std::to_string(i));
      if (!std::filesystem::exists(std::filesystem::symlink_status(aside, ec))) break;
      kept = aside;
    }
    events::report_damaged({"mesh_key", key_file, kept, "the key could not be opened with this computer's settings key"});
  }
  auto made = mesh::new_mesh(identity);
  // The buyer's tokenizers and the receipts an earlier run could not upload (sent by the node's
  // tasks once they start).
  mesh::tokens::CacheOptions tokenizer_options;
  tokenizer_options.folder = mesh::tokens::tokenizer_dir(util::data_dir());
  made->buyer.tokenizers = std::make_shared<mesh::tokens::TokenizerCache>(std::move(tokenizer_options));
  made->buyer.receipt_file = std::make_shared<mesh::BuyerReceiptFile>(util::data_dir());
  // Receipts that do not load are logged and the node still opens, with the list as new_mesh left
  // it.
  if (auto kept = made->buyer.receipt_file->load(); !kept)
    util::logf("MESH", "Quittungen des Käufers: {}", kept.error());
  else
    made->buyer.receipts = std::move(*kept);
  return made;
}

std::shared_ptr<mesh::HostEnv> mesh_env(std::shared_ptr<cloud_link::CloudLink> cloud, vault::Vault vault) {
  return std::make_shared<ProgramMeshEnv>(std::move(cloud), std::move(vault));
}

void end_mesh_conversation(const std::shared_ptr<mesh::Mesh>& node, std::string key) {
  if (!node || !node->buyer.app()) return;
  // The task holds its own share of the node and its own key, so both outlast a caller that does
  // not wait. It ignores the stop token.
  util::spawn_task("mesh chat end", [node, key = std::move(key)](std::stop_token) { mesh::buyer::end_chat(node, key); });
}

}  // namespace velk::core
