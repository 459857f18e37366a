#include "commands/cloud_commands.hpp"

#include <mutex>
#include <optional>

#include "cloud_link/link.hpp"
#include "cloud_link/login.hpp"
#include "cloud_link/plan.hpp"
#include "cloud_link/remote.hpp"
#include "cloud_link/window.hpp"
#include "code/mod/dispatch.hpp"
#include "core/app_state.hpp"
#include "core/apply_settings.hpp"
#include "core/dispatcher.hpp"
#include "mesh/node/node.hpp"
#include "mutagen/mutagen.hpp"
#include "platform/opener.hpp"
#include "skills/check.hpp"
#include "skills/github.hpp"

namespace velk::commands {
namespace {

using core::Answer;
using core::Args;
using core::CommandContext;
using core::Value;

cloud_link::CloudLink& link_of(CommandContext& ctx) { return *ctx.state.cloud; }

Value status_value(const cloud_link::CloudStatus& status) { return cloud_link::status_record(status); }

// A command of the program run on the link's behalf: its error text, or its JSON answer.
std::expected<nlohmann::json, std::string> run(core::Dispatcher& d, std::string_view name, Value args = Value::object()) {
  auto answer = d.call(name, core::Payload{std::move(args), false});
  if (!answer) return std::unexpected(answer.error());
  return nlohmann::json::parse(answer->dump());
}

std::expected<void, std::string> run_void(core::Dispatcher& d, std::string_view name, Value args = Value::object()) {
  auto answer = run(d, name, std::move(args));
  if (!answer) return std::unexpected(answer.error());
  return {};
}

}  // namespace

void bind_cloud_services(core::Dispatcher& d) {
  core::AppState& state = d.state();
  cloud_link::Services& s = state.cloud->services;
  core::Dispatcher* dp = &d;

  s.open = [&state](const std::string& address) { return platform::open_external(address, state.opener); };
  // Keys the user allowed at the PC take the window's own path, with its checks.
  s.apply_allowed_patch = [dp](const nlohmann::json& patch) {
    return run_void(*dp, "set_settings", {{"patch", Value::parse(patch.dump())}});
  };
  s.apply_settings = [&state](const settings::AppSettings& record) { core::apply_settings(state, record); };

  // The chat agent, through the same commands the window uses.
  s.agent_busy = [&state] { return state.agent.is_busy(); };
  s.answer_question = [dp](const std::string& text) { return run_void(*dp, "answer_agent_question", {{"answer", text}}); };
  s.steer = [dp](const std::string& text) { return run_void(*dp, "steer_task", {{"text", text}}); };
  s.side_answer = [dp](const std::string& text) -> std::expected<std::string, std::string> {
    auto answer = run(*dp, "side_question", {{"text", text}});
    if (!answer) return std::unexpected(answer.error());
    return answer->is_string() ? answer->get<std::string>() : answer->dump();
  };
  s.cancel_task = [dp] { (void)run(*dp, "cancel_agent_task"); };
  s.pause_task = [dp] { (void)run(*dp, "pause_agent_task"); };
  s.resume_task = [dp] { (void)run(*dp, "resume_agent_task"); };
  s.speed_up = [dp] { (void)run(*dp, "speed_up_agent_task"); };
  // While the cloud cannot be reached, a task run for it waits at its next step until the cloud
  // says who goes on.
  s.set_hold = [&state](bool held) { state.agent.state().hold.store(held); };

  // The update service, as the window's own check asks it.
  s.check_update = [dp]() -> std::optional<std::string> {
    auto checked = run(*dp, "check_for_update");
    if (!checked || !checked->is_object() || checked->value("state", "") != "available") return std::nullopt;
    const auto info = checked->find("info");
    if (info == checked->end() || !info->is_object()) return std::string();
    return info->value("version", "");
  };

  // The sandbox desktop.
  s.snapshot_png = [dp]() -> std::expected<std::string, std::string> {
    auto png = run(*dp, "desktop_snapshot_png");
    if (!png) return std::unexpected(png.error());
    if (!png->is_string()) return std::unexpected(std::string("no picture"));
    return png->get<std::string>();
  };
  s.ensure_desktop = [dp] { return run_void(*dp, "start_desktop"); };
  s.check_desktop_health = [dp] { (void)run(*dp, "heal_desktop"); };
  // The same token-gated bridge the window's viewer page talks to.
  s.desktop_bridge_url = [desktop = state.desktop.shared] {
    return "ws://127.0.0.1:" + std::to_string(desktop->options.viewer_port) + "/websockify?token=" + desktop->token;
  };

  // Signing out ends the SSH tunnel and drops its token.
  s.end_tunnel = [] { mutagen::end_tunnel(); };

  // The code agent: read-only operations answer the cloud at once; the others only when the code
  // module lists them as open to a caller outside the window (and after the yes at the PC).
  s.code_method_allowed = [](const std::string& method) { return code::cloud_allowed(method); };
  s.code_call = [dp](const std::string& method, const nlohmann::json& params) {
    return run(*dp, "code_call", {{"method", method}, {"params", Value::parse(params.dump())}});
  };

  // Skills from outside, checked as packages before they go to the cloud's review.
  s.fetch_skill = [](const std::string& url) -> std::expected<cloud_link::FetchedSkill, std::string> {
    auto fetched = skills::fetch_from_github(url);
    if (!fetched) return std::unexpected(fetched.error());
    cloud_link::FetchedSkill out{fetched->skill_md, {}};
    for (auto& f : fetched->files) out.files.emplace_back(f.path, f.content);
    return out;
  };
  s.package_signature =
      [](const cloud_link::FetchedSkill& skill) -> std::expected<std::optional<std::string>, std::string> {
    std::vector<skills::PackageFile> files;
    for (const auto& [path, bytes] : skill.files) files.push_back({path, bytes});
    auto info = skills::check_package(skill.skill_md, files);
    if (!info) return std::unexpected(info.error());
    if (!*info) return std::optional<std::string>();
    return std::optional<std::string>((*info)->signed_state);
  };
}

void register_cloud_commands(core::Dispatcher& d) {
  d.register_handler("cloud_status", [](const Args&, CommandContext& ctx) -> Answer {
    return status_value(cloud_link::status_copy(link_of(ctx)));
  });

  d.register_handler("cloud_configure", [](const Args& args, CommandContext& ctx) -> Answer {
    auto enabled = args.get<bool>("enabled");
    auto sync_home = args.get<bool>("syncHome");
    if (!enabled) return std::unexpected(enabled.error());
    if (!sync_home) return std::unexpected(sync_home.error());
    return status_value(cloud_link::configure(link_of(ctx), *enabled, *sync_home));
  });

  d.register_handler("cloud_login", [](const Args&, CommandContext& ctx) -> Answer {
    auto address = cloud_link::start_login(ctx.state.cloud);
    if (!address) return std::unexpected(address.error());
    return Value(*address);
  });

  d.register_handler("cloud_cancel_login", [](const Args&, CommandContext& ctx) -> Answer {
    cloud_link::cancel_login(link_of(ctx));
    return Value();
  });

  d.register_handler("cloud_logout", [](const Args&, CommandContext& ctx) -> Answer {
    cloud_link::logout(link_of(ctx));
    // The mesh's registration belongs to the login that ended, even when the same account
    // signs in again before the node's login watch looks.
    if (ctx.state.mesh) mesh::clear_registration(*ctx.state.mesh);
    return Value();
  });

  d.register_handler("cloud_pair", [](const Args& args, CommandContext& ctx) -> Answer {
    auto kind = args.get<std::string>("kind");
    if (!kind) return std::unexpected(kind.error());
    auto paired = cloud_link::pair_device(link_of(ctx), *kind);
    if (!paired) return std::unexpected(paired.error());
    return *paired;
  });

  d.register_handler("cloud_open", [](const Args& args, CommandContext& ctx) -> Answer {
    auto path = args.get<std::string>("path");
    if (!path) return std::unexpected(path.error());
    if (auto opened = cloud_link::open_page(link_of(ctx), *path); !opened) return std::unexpected(opened.error());
    return Value();
  });

  d.register_handler("cloud_confirm", [](const Args& args, CommandContext& ctx) -> Answer {
    auto id = args.get<std::string>("id");
    auto allow = args.get<bool>("allow");
    if (!id) return std::unexpected(id.error());
    if (!allow) return std::unexpected(allow.error());
    cloud_link::answer_confirmation(link_of(ctx), *id, *allow);
    return Value();
  });

  d.register_handler("cloud_task_started", [](const Args& args, CommandContext& ctx) -> Answer {
    auto id = args.get<std::string>("id");
    if (!id) return std::unexpected(id.error());
    auto error = args.get<std::optional<std::string>>("error");
    if (!error) return std::unexpected(error.error());
    cloud_link::task_started(link_of(ctx), *id, *error);
    return Value();
  });

  d.register_handler("cloud_tokens", [](const Args& args, CommandContext& ctx) -> Answer {
    auto days = args.get<std::uint32_t>("days");
    if (!days) return std::unexpected(days.error());
    auto usage = cloud_link::token_usage(link_of(ctx), *days);
    if (!usage) return std::unexpected(usage.error());
    return Value::parse(usage->dump());
  });

  d.register_handler("cloud_sync_now", [](const Args&, CommandContext& ctx) -> Answer {
    if (auto synced = cloud_link::sync_now(link_of(ctx)); !synced) return std::unexpected(synced.error());
    return Value();
  });

  // The SSH tunnel to the cloud's copy of the sandbox home: one per login, shared with the live sync.
  d.register_handler("cloud_ssh_tunnel", [](const Args&, CommandContext& ctx) -> Answer {
    auto& link = link_of(ctx);
    auto access = cloud_link::url_and_token(link);
    if (!access) return std::unexpected(std::string("not_logged_in"));
    mutagen::Session session;
    session.access = cloud_link::cloud_access(link, *access);
    session.epoch = [] { return cloud_link::current_epoch().load(); };
    auto port = mutagen::ensure_tunnel(session);
    if (!port) return std::unexpected(port.error());
    return Value{{"port", *port}};
  });

  d.register_handler("velk_ai_status", [](const Args&, CommandContext& ctx) -> Answer {
    return Value::parse(cloud_link::velk_ai_status(link_of(ctx)).dump());
  });

  d.register_handler("skill_submit", [](const Args& args, CommandContext& ctx) -> Answer {
    auto url = args.get<std::string>("url");
    if (!url) return std::unexpected(url.error());
    auto status = cloud_link::submit_skill(link_of(ctx), *url);
    if (!status) return std::unexpected(status.error());
    return Value(*status);
  });
}

}  // namespace velk::commands
