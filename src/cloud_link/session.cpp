#include "cloud_link/session.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cloud_link/relay.hpp"
#include "cloud_link/remote.hpp"
#include "cloud_link/supervise.hpp"
#include "net/websocket.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"
#include "util/version.hpp"

namespace velk::cloud_link {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Everything of one running session; handlers hold it weakly, so a late wake-up after the end does
// nothing.
struct Session {
  std::shared_ptr<CloudLink> link;
  std::shared_ptr<asio::io_context> ioc;
  std::shared_ptr<net::WsConnection> conn;
  Sender sender;
  std::shared_ptr<Cancel> tasks = std::make_shared<Cancel>();
  std::unique_ptr<asio::steady_timer> timer;
  std::optional<std::expected<void, std::string>> result;
  std::shared_ptr<asio::steady_timer> close_guard;
  bool closing = false;

  void finish(std::expected<void, std::string> r) {
    if (!result) result = std::move(r);
  }
};

using Weak = std::weak_ptr<Session>;

void read_next(const std::shared_ptr<Session>& s);

void drain(const std::shared_ptr<Session>& s) {
  if (s->result || s->closing) return;
  for (auto& frame : s->sender->take_all()) {
    Weak weak = s;
    s->conn->send({net::WsKind::text, std::move(frame)}, [weak](std::string error) {
      auto live = weak.lock();
      // A frame that cannot be written ends the session as a failure: the next one starts after
      // the back-off, and the log says why.
      if (live && !error.empty()) live->finish(std::unexpected("send failed: " + error));
    });
  }
}

// Sends the close frame; the session ends when it is written (or after the exit's wait).
void close_session(const std::shared_ptr<Session>& s, std::function<void()> after) {
  if (s->closing) return;
  s->closing = true;
  Weak weak = s;
  s->conn->close([weak, after = std::move(after)](std::string) {
    if (after) after();
    if (auto live = weak.lock()) live->finish({});
  });
  auto guard = std::make_shared<asio::steady_timer>(*s->ioc, s->link->timing.exit_close);
  s->close_guard = guard;
  guard->async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto live = weak.lock()) live->finish({});
  });
}

void on_timer(const std::shared_ptr<Session>& s) {
  Weak weak = s;
  s->timer->expires_after(s->link->timing.leader_sync);
  s->timer->async_wait([weak](boost::system::error_code ec) {
    auto live = weak.lock();
    if (ec || !live || live->result) return;
    auto link = live->link;
    auto sender = live->sender;
    util::spawn_task("cloud leader sync", [link, sender](std::stop_token) { sync_if_leader(link, sender); });
    on_timer(live);
  });
}

void read_next(const std::shared_ptr<Session>& s) {
  Weak weak = s;
  s->conn->read([weak](std::expected<net::WsMessage, std::string> got) {
    auto live = weak.lock();
    if (!live || live->result) return;
    if (!got) {
      if (got.error() == "closed") {
        live->finish({});
      } else {
        live->finish(std::unexpected(got.error()));
      }
      return;
    }
    if (got->kind == net::WsKind::text) {
      // Malformed messages and unknown types are dropped without a word; one above the size
      // limit is read only for its reply, never acted on.
      if (auto message = read_to_pc(got->data); message && live->link->app.load()) {
        if (got->data.size() > kMaxMessageBytes) {
          refuse_command(*live->link, live->sender, *message, too_large_text(got->data.size()));
        } else {
          handle_message(live->link, live->sender, *message);
        }
      }
    }
    read_next(live);
  });
}

// Hears a signal inside the session's loop.
void listen(const std::shared_ptr<Session>& s, Signal& signal, std::function<void(const std::shared_ptr<Session>&)> act) {
  Weak weak = s;
  auto ioc = s->ioc;
  auto check = [weak, &signal, act] {
    auto live = weak.lock();
    if (!live || live->result) return;
    if (signal.take()) act(live);
  };
  signal.set_listener([ioc, check] { asio::post(*ioc, check); });
  // A raise from before the session is acted on at once.
  asio::post(*ioc, check);
}

}  // namespace

void resume_here(CloudLink& link) {
  std::lock_guard hold(link.hold_lock);
  if (!link.was_unreachable.exchange(false)) return;
  if (link.services.set_hold) link.services.set_hold(false);
  util::log("CLOUD", "Server wieder da: Aufgabe geht hier weiter");
  if (status_copy(link).leader) resume_home_sync(link);
}

void handle_lease(CloudLink& link, std::uint64_t epoch, const std::string& holder) {
  const std::uint64_t old = current_epoch().exchange(epoch);
  {
    std::unique_lock lock(link.config_lock);
    if (link.config.epoch != epoch) {
      link.config.epoch = epoch;
      save_config(link.file, link.config);
    }
  }
  if (holder == "pc") {
    resume_here(link);
  } else if (holder == "cloud" && epoch > old) {
    std::lock_guard hold(link.hold_lock);
    if (!link.was_unreachable.exchange(false)) return;
    if (link.services.cancel_task) link.services.cancel_task();
    util::logf("CLOUD", "Die Cloud hat übernommen (Epoche {}): Aufgabe hier beendet", epoch);
  }
}

void handle_message(const std::shared_ptr<CloudLink>& link, const Sender& sender, const ToPc& m) {
  // A command that takes time runs on a task of its own, at most kMaxRunningCommands at once; one
  // more is refused at once with its reply.
  auto spawn = [&](std::string name, std::function<void()> work) {
    if (link->running_commands.fetch_add(1) >= kMaxRunningCommands) {
      link->running_commands.fetch_sub(1);
      refuse_command(*link, sender, m, too_many_commands_text());
      return;
    }
    util::spawn_task(std::move(name), [link, work = std::move(work)](std::stop_token) {
      struct Done {
        CloudLink& link;
        ~Done() { link.running_commands.fetch_sub(1); }
      } done{*link};
      work();
    });
  };
  const std::string& t = m.type;
  if (t == "task") {
    spawn("cloud task", [link, sender, m] { remote_task(link, sender, m); });
  } else if (t == "answer") {
    spawn("cloud answer", [link, m] { remote_answer(*link, m.answer); });
  } else if (t == "side_question") {
    spawn("cloud side question", [link, sender, m] { remote_side_question(*link, sender, m.req, m.text); });
  } else if (t == "steer") {
    spawn("cloud steer", [link, m] { remote_steer(*link, m.text); });
  } else if (t == "screenshot") {
    spawn("cloud screenshot", [link, sender, m] { remote_screenshot(*link, sender, m.req); });
  } else if (t == "code") {
    spawn("cloud code", [link, sender, m] { remote_code(*link, sender, m.req, m.method, m.params); });
  } else if (t == "vnc_open") {
    // A view lives long: views have a bound of their own.
    if (link->open_views.fetch_add(1) >= kMaxRemoteViews) {
      link->open_views.fetch_sub(1);
      refuse_command(*link, sender, m, too_many_commands_text());
      return;
    }
    util::spawn_task("cloud desktop stream", [link, session = m.session](std::stop_token stop) {
      desktop_stream(link, session, stop);
      link->open_views.fetch_sub(1);
    });
  } else if (t == "cancel" || t == "pause") {
    // Brakes act at once, inside the loop.
    remote_control(*link, t);
  } else if (t == "resume" || t == "speed_up") {
    // These wait for the yes at the PC, so they run beside the loop.
    spawn("cloud control", [link, t] { remote_control(*link, t); });
  } else if (t == "settings") {
    apply_remote_settings(link, m.settings);
  } else if (t == "sync_now") {
    spawn("cloud sync", [link, sender] { sync_if_leader(link, sender); });
  } else if (t == "ping") {
    sender->push(pong_message());
  } else if (t == "pulse_ack") {
    {
      std::lock_guard lock(link->ack_lock);
      link->ack_wait_since = Clock::now();
    }
    if (m.epoch == current_epoch().load()) resume_here(*link);
  } else if (t == "lease") {
    handle_lease(*link, m.epoch, m.holder);
  }
}

std::expected<void, std::string> session_loop(const std::shared_ptr<CloudLink>& link, std::stop_token stop) {
  auto access = url_and_token(*link);
  if (!access) return std::unexpected(std::string("no token"));
  // The bearer token never travels in the clear: wss, or ws to this computer only.
  if (!secure_base(access->base)) return std::unexpected("not https: " + access->base);
  const std::string bearer = "Bearer " + access->token;
  if (!net::header_value_ok(bearer)) return std::unexpected(std::string("token"));
  net::WsRequest request;
  request.url = ws_url(access->base, "/api/pc/ws");
  request.headers = {{"authorization", bearer}};
  request.connect_limit = link->timing.ws_connect;
  // Twice the command limit: a message above the limit still arrives whole to be refused with its
  // reply; one above this ends the session.
  request.max_message = 2 * kMaxMessageBytes;
  if (!net::parse_ws_url(request.url)) return std::unexpected(std::string("invalid websocket address"));

  auto s = std::make_shared<Session>();
  s->link = link;
  s->ioc = std::make_shared<asio::io_context>();
  std::optional<std::expected<std::shared_ptr<net::WsConnection>, std::string>> connected;
  net::WsConnection::connect(*s->ioc, request, [&](auto r) { connected = std::move(r); });
  while (!connected && !stop.stop_requested()) {
    s->ioc->restart();
    s->ioc->run_for(std::chrono::milliseconds(50));
  }
  if (!connected) return {};
  if (!*connected) return std::unexpected(unreachable_text(connected->error()));
  s->conn = std::move(**connected);

  s->sender = std::make_shared<Outbox>();
  {
    std::lock_guard lock(link->outbox_lock);
    if (link->outbox) link->outbox->close();
    link->outbox = s->sender;
  }
  {
    Weak weak = s;
    auto ioc = s->ioc;
    s->sender->set_wake([ioc, weak] {
      asio::post(*ioc, [weak] {
        if (auto live = weak.lock()) drain(live);
      });
    });
  }
  s->sender->push(hello_message(std::string(util::version()), config_copy(*link).device));
  change_status(*link, [](CloudStatus& st) {
    st.connected = true;
    st.last_error.clear();
  });
  {
    auto sender = s->sender;
    auto tasks = s->tasks;
    util::spawn_task("cloud after connect",
                     [link, sender, tasks](std::stop_token st) { after_connect(link, sender, *tasks, st); });
    {
      std::lock_guard lock(link->ack_lock);
      link->ack_wait_since = Clock::now();
    }
    util::spawn_task("cloud pulses", [link, sender, tasks](std::stop_token st) { pulse_watch(link, sender, *tasks, st); });
  }
  s->timer = std::make_unique<asio::steady_timer>(*s->ioc);
  on_timer(s);
  listen(s, link->wake_session, [](const std::shared_ptr<Session>& live) {
    auto l = live->link;
    auto sender = live->sender;
    util::spawn_task("cloud delayed sync", [l, sender](std::stop_token st) { delayed_sync(l, sender, st); });
  });
  listen(s, link->stop_session, [](const std::shared_ptr<Session>& live) {
    auto l = live->link;
    close_session(live, [l] { l->session_closed.notify_all(); });
  });
  listen(s, link->login_changed, [](const std::shared_ptr<Session>& live) {
    CloudConfig c = config_copy(*live->link);
    if (c.token.empty() || !c.enabled) close_session(live, nullptr);
  });
  read_next(s);

  while (!s->result) {
    if (stop.stop_requested()) {
      s->finish({});
      break;
    }
    s->ioc->restart();
    s->ioc->run_for(std::chrono::milliseconds(100));
  }

  // The end: the per-session tasks stop at their next wait, nothing more is written.
  link->wake_session.set_listener(nullptr);
  link->stop_session.set_listener(nullptr);
  link->login_changed.set_listener(nullptr);
  s->tasks->cancel();
  s->sender->close();
  s->timer->cancel();
  if (s->close_guard) s->close_guard->cancel();
  s->conn->drop();
  // The aborted reads and writes finish, so nothing of the connection outlives the loop.
  for (int i = 0; i < 20 && !s->ioc->stopped(); ++i) {
    if (i > 0) s->ioc->restart();
    s->ioc->run_for(std::chrono::milliseconds(100));
  }
  s->conn.reset();
  auto result = *s->result;
  s->ioc->stop();
  return result;
}

}  // namespace velk::cloud_link
