/*
 * Connects the window's desktop commands to the desktop module. Handlers read and check their
 * arguments first, then act on the DesktopState in the application state, and turn a module error
 * into the command's error. Size, status and pending edits sit in the state's shared part, where
 * separate locks guard them. Most of the logic held here is in fitting the desktop to the window,
 * which either records the size at once and resizes in a background task or leaves the work to
 * desktop::fit.
 */
#include "commands/desktop_commands.hpp"

#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/file_exchange.hpp"
#include "desktop/browser.hpp"
#include "desktop/health.hpp"
#include "desktop/programs.hpp"
#include "desktop/screen.hpp"
#include "desktop/undo.hpp"
#include "i18n/i18n.hpp"
#include "desktop/root.hpp"
#include "desktop/session.hpp"
#include "desktop/status.hpp"
#include "key_capture/key_capture.hpp"
#include "settings/settings.hpp"
#include "util/tasks.hpp"
#include "vault/vault.hpp"

namespace velk::commands {
namespace {

using core::Answer;
using core::Args;
using core::CommandContext;
using core::Value;

}  // namespace

void register_desktop_commands(core::Dispatcher& d) {
  d.register_handler("start_desktop", [](const Args&, CommandContext& ctx) -> Answer {
    if (auto started = desktop::ensure_started(ctx.state.desktop); !started) return std::unexpected(started.error());
    // The status is read after the start has succeeded, so the answer describes the desktop as it
    // is then.
    return desktop::status_to_value(desktop::status(ctx.state.desktop));
  });

  d.register_handler("stop_desktop", [](const Args&, CommandContext& ctx) -> Answer {
    desktop::stop(ctx.state.desktop);
    return Value();
  });

  d.register_handler("heal_desktop", [](const Args&, CommandContext& ctx) -> Answer {
    auto healed = desktop::check_health(ctx.state.desktop);
    if (!healed) return std::unexpected(healed.error());
    return Value(*healed);
  });

  d.register_handler("desktop_stream_classic", [](const Args& args, CommandContext& ctx) -> Answer {
    auto reason = args.get<std::string>("reason");
    if (!reason) return std::unexpected(reason.error());
    desktop::stream_classic(ctx.state.desktop, *reason);
    return Value();
  });

  d.register_handler("fit_desktop", [](const Args& args, CommandContext& ctx) -> Answer {
    auto w = args.get<std::int32_t>("width");
    auto h = args.get<std::int32_t>("height");
    if (!w) return std::unexpected(w.error());
    if (!h) return std::unexpected(h.error());
    // The first value_or turns a failed read into "not given", the second turns "not given" into
    // false. A flag of the wrong type therefore counts as false, unlike width and height, whose
    // errors end the command.
    const bool fullscreen = args.get<std::optional<bool>>("fullscreen").value_or(std::nullopt).value_or(false);
    const bool force = args.get<std::optional<bool>>("force").value_or(std::nullopt).value_or(false);
    settings::AppSettings s = vault::read_settings(ctx.state.vault);
    auto& dk = ctx.state.desktop;
    dk.shared->fullscreen.store(fullscreen);
    // The size used from here on is this result, not the requested one: the fullscreen flag, the
    // resolution setting and the pixel budget all take part in it.
    auto [tw, th] = desktop::target_size(*w, *h, fullscreen, s.desktop_resolution, desktop::pixel_budget());
    if (force) {
      {
        // The size and the status are written under their own locks in turn. The inner blocks
        // release the first lock before the second is taken, so the two are never held together
        // here.
        std::unique_lock lock(dk.shared->size_lock);
        dk.shared->width = tw;
        dk.shared->height = th;
      }
      {
        std::unique_lock lock(dk.shared->status_lock);
        dk.shared->status.width = static_cast<std::uint32_t>(tw);
        dk.shared->status.height = static_cast<std::uint32_t>(th);
      }
      // The resize runs a script in the sandbox and may restart the session: a task of its own,
      // so the window's command answers at once.
      if (desktop::session_held(dk)) {
        // The task can still be running after this handler has returned, so it captures a copy of
        // the state and the size by value. When no session is held, the forced fit only records
        // the new size.
        desktop::DesktopState copy = dk;
        util::spawn_task("desktop-resize", [copy, tw, th](std::stop_token) { desktop::resize_live(copy, tw, th); });
      }
      return Value();
    }
    // A fit is deferred only while the agent is busy and the window is not fullscreen; busy with
    // fullscreen gives false. The forced path above returns earlier and does not ask about the
    // agent.
    const bool defer = !fullscreen && ctx.state.agent.is_busy();
    desktop::fit(dk, tw, th, s.desktop_mascot, defer);
    return Value();
  });

  d.register_handler("desktop_viewing", [](const Args& args, CommandContext& ctx) -> Answer {
    auto on = args.get<bool>("on");
    if (!on) return std::unexpected(on.error());
    desktop::set_viewing(ctx.state.desktop, *on);
    return Value();
  });

  d.register_handler("get_desktop_status", [](const Args&, CommandContext& ctx) -> Answer {
    return desktop::status_to_value(desktop::status(ctx.state.desktop));
  });

  d.register_handler("desktop_root_answer", [](const Args& args, CommandContext& ctx) -> Answer {
    auto id = args.get<std::string>("id");
    auto allow = args.get<bool>("allow");
    if (!id) return std::unexpected(id.error());
    if (!allow) return std::unexpected(allow.error());
    if (auto sent = desktop::root_answer(ctx.state.desktop, *id, *allow); !sent) return std::unexpected(sent.error());
    return Value();
  });

  d.register_handler("desktop_snapshot_png", [](const Args&, CommandContext& ctx) -> Answer {
    auto png = desktop::snapshot_png(ctx.state.desktop);
    if (!png) return std::unexpected(png.error());
    return Value(*png);
  });

  d.register_handler("undo_desktop_edits", [](const Args&, CommandContext& ctx) -> Answer {
    // Whether the agent is busy is passed along, so undo_edits can take a running turn into
    // account.
    auto titles = desktop::undo_edits(ctx.state.desktop, ctx.state.agent.is_busy());
    if (!titles) return std::unexpected(titles.error());
    // Starting from an array keeps the answer a list even when no title comes back, instead of
    // null.
    Value out = Value::array();
    for (const auto& t : *titles) out.push_back(t);
    return out;
  });

  d.register_handler("desktop_edits_count", [](const Args&, CommandContext& ctx) -> Answer {
    std::lock_guard lock(ctx.state.desktop.shared->edits_lock);
    // The lower bound has to come before the unsigned cast: a total of -1 would otherwise be
    // reported as 4294967295.
    return Value(static_cast<std::uint32_t>(std::max(0, desktop_edits::pending_total(ctx.state.desktop.shared->edits))));
  });

  d.register_handler("desktop_open_url", [](const Args& args, CommandContext& ctx) -> Answer {
    auto url = args.get<std::string>("url");
    if (!url) return std::unexpected(url.error());
    if (auto page = desktop::navigate(ctx.state.desktop, *url); !page) return std::unexpected(page.error());
    return Value();
  });

  d.register_handler("desktop_local_programs", [](const Args&, CommandContext& ctx) -> Answer {
    auto lists = desktop::installed_programs(ctx.state.desktop);
    Value out = Value::object();
    out["here"] = lists.here;
    out["cloud"] = lists.other;
    return out;
  });

  d.register_handler("desktop_drop_target", [](const Args& args, CommandContext& ctx) -> Answer {
    auto x = args.get<std::int32_t>("x");
    auto y = args.get<std::int32_t>("y");
    auto fallback = args.get<std::string>("fallback");
    if (!x) return std::unexpected(x.error());
    if (!y) return std::unexpected(y.error());
    if (!fallback) return std::unexpected(fallback.error());
    // The file exchange must be on before a target is given out, and a failure to start it becomes
    // the command's error. The arguments are checked earlier, so a malformed request does not
    // switch it on.
    if (auto on = core::ensure_file_exchange(ctx.state); !on) return std::unexpected(on.error());
    return Value(desktop::drop_target(ctx.state.desktop, *x, *y, *fallback));
  });

  d.register_handler("set_key_capture", [](const Args& args, CommandContext&) -> Answer {
    auto on = args.get<bool>("on");
    if (!on) return std::unexpected(on.error());
    key_capture::set_capture(*on);
    return Value();
  });
}

}  // namespace velk::commands
