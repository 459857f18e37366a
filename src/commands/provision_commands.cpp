// The window's set-up commands: install or repair the sandbox, what the runtime needs on this
// computer and its installation, the virtualization check, and the engine with its network guard.
#include "commands/provision_commands.hpp"

#include <chrono>
#include <thread>

#include "core/dispatcher.hpp"
#include "core/process_values.hpp"
#include "desktop/session.hpp"
#include "helpers/unicode.hpp"
#include "net/http_client.hpp"
#include "netguard/netguard.hpp"
#include "provision/move.hpp"
#include "provision/provision.hpp"
#include "qemu/qemu.hpp"
#include "reports/crash_report.hpp"
#include "runtime/host_setup.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/detect.hpp"
#include "sandbox/texts.hpp"
#include "toolsets/installer.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/tasks.hpp"
#include "vault/vault.hpp"

namespace velk::commands {
namespace {

using core::Answer;
using core::Args;
using core::CommandContext;
using core::Value;

Value guard_value() {
  const netguard::GuardState g = netguard::state();
  return Value{{"state", g.state},
               {"allow_lan", g.allow_lan},
               {"network", g.network},
               {"detail", g.detail},
               {"runtime", g.runtime}};
}

// Whether a move into the virtual machine could be offered now.
bool vm_possible() {
  if (runtime::local_mode() || runtime::vm_active()) return false;
  if (!qemu::find_qemu() || !qemu::probe_accelerator()) return false;
  net::Request head;
  head.method = "HEAD";
  head.url = provision::image_url("manifest.json");
  net::Limits limits;
  limits.connect = std::chrono::seconds(8);
  limits.total = std::chrono::seconds(8);
  auto r = net::fetch(head, limits);
  return r && r->status >= 200 && r->status <= 299;
}

}  // namespace

void register_provision_commands(core::Dispatcher& d) {
  d.register_handler("provision_sandbox", [](const Args&, CommandContext& ctx) -> Answer {
    core::AppState& state = ctx.state;
    if (sandbox::is_working(state.sandbox.progress().phase)) return std::unexpected(sandbox::message("sandbox_busy"));
    desktop::stop(state.desktop);
    if (!runtime::local_mode() && !runtime::kind_chosen()) {
      runtime::select_kind(vault::read_settings(state.vault).sandbox_engine);
    }
    core::keep_awake_job_started();
    auto result = provision::run_provisioning(state.sandbox, util::data_dir());
    core::keep_awake_job_ended();
    if (sandbox::is_ready(state.sandbox)) {
      util::spawn_task("desktop-start", [desktop = state.desktop](std::stop_token) {
        desktop::start_in_background(desktop);
      });
      toolsets::start_install(state.toolsets.installer, vault::read_settings(state.vault).sandbox_tools);
    }
    if (!result) {
      reports::process_reporter().write_error_report("setup", result.error(), "");
      return std::unexpected(result.error());
    }
    return Value(*result);
  });

  d.register_handler("sandbox_move_to_vm", [](const Args&, CommandContext& ctx) -> Answer {
    core::AppState& state = ctx.state;
    // A running set-up keeps its desktop; the move answers busy before anything else.
    if (sandbox::is_working(state.sandbox.progress().phase)) return std::unexpected(sandbox::message("sandbox_busy"));
    // The refusal of a sandbox that already is the machine needs the runtime chosen first.
    if (!runtime::local_mode() && !runtime::kind_chosen()) {
      runtime::select_kind(vault::read_settings(state.vault).sandbox_engine);
    }
    core::keep_awake_job_started();
    auto result = provision::move_to_vm(state.sandbox, util::data_dir(), [&] { desktop::stop(state.desktop); });
    core::keep_awake_job_ended();
    settings::AppSettings s = vault::read_settings(state.vault);
    if (result) {
      // Only a complete move makes the machine the runtime of later runs.
      s.sandbox_engine = "qemu";
      if (auto written = vault::write_settings(state.vault, s); !written) return std::unexpected(written.error());
    } else if (s.sandbox_engine != "wsl" && s.sandbox_engine != "qemu" && qemu::vm_image_present()) {
      // "auto" picks a machine whose image is in place at the next start: after a failed move that
      // machine lacks the user's home, so the old sandbox is kept as the choice.
      s.sandbox_engine = "wsl";
      if (auto written = vault::write_settings(state.vault, s); !written) {
        util::logf("SANDBOX", "Einstellung nicht gespeichert: {}", written.error());
      }
    }
    if (sandbox::is_ready(state.sandbox)) {
      util::spawn_task("desktop-start", [desktop = state.desktop](std::stop_token) {
        desktop::start_in_background(desktop);
      });
      toolsets::start_install(state.toolsets.installer, vault::read_settings(state.vault).sandbox_tools);
    }
    if (!result) {
      reports::process_reporter().write_error_report("move_to_vm", result.error(), "");
      return std::unexpected(result.error());
    }
    return Value(*result);
  });

  d.register_handler("sandbox_engine_info", [](const Args&, CommandContext&) -> Answer {
    const std::string engine = runtime::local_mode() ? "container" : runtime::vm_active() ? "vm" : "wsl";
    Value out{{"engine", engine}, {"vm_possible", engine == "wsl" && vm_possible()}, {"nvenc", runtime::has_nvenc()}};
    // The guard's state, so the window can say when the sandbox's network stays off.
    out["guard"] = guard_value();
    return out;
  });

  d.register_handler("get_virtualization", [](const Args&, CommandContext&) -> Answer {
    return Value(runtime::host_setup::virtualization());
  });

  d.register_handler("get_wsl_status", [](const Args&, CommandContext&) -> Answer {
    const auto s = runtime::host_setup::status();
    const auto info = runtime::describe_engine();
    if (runtime::local_mode()) {
      return Value{{"installed", info.running},      {"is_wsl2", false},        {"default_version", 0},
                   {"wsl_version", info.version},    {"kernel_version", ""},    {"distros", Value::array()},
                   {"sandbox_installed", info.exists}, {"raw_output", info.report}, {"platform", "linux"},
                   {"runtime", info.label},          {"engine_found", info.found}, {"missing", Value::array()}};
    }
    Value distros = Value::array();
    if (s.sandbox_installed) distros.push_back("VELK-Sandbox");
    return Value{{"installed", s.installed},
                 {"is_wsl2", false},
                 {"default_version", 0},
                 {"wsl_version", s.bwrap_version},
                 {"kernel_version", s.kernel_version},
                 {"distros", distros},
                 {"sandbox_installed", s.sandbox_installed},
                 {"raw_output", s.raw_output},
                 {"platform", "linux"},
                 {"runtime", runtime::kind_label()},
                 {"engine_found", !s.bwrap_version.empty()},
                 {"missing", s.missing}};
  });

  // On this computer "install the subsystem" installs the runtime's packages.
  d.register_handler("install_wsl", [](const Args&, CommandContext&) -> Answer {
    const auto r = runtime::host_setup::install_missing();
    std::string message;
    if (r.success) {
      message = sandbox::message("runtime_installed");
    } else if (!r.exit_code) {
      message = sandbox::message("wsl_launch_failed", {helpers::trim(r.errors)});
    } else if (*r.exit_code == 126 || *r.exit_code == 127) {
      // pkexec: the authentication was dismissed or refused.
      message = sandbox::message("wsl_install_cancelled", {helpers::trim(r.errors)});
    } else {
      message = sandbox::message("runtime_install_exit", {std::to_string(*r.exit_code), helpers::trim(r.errors)});
    }
    return Value{{"success", r.success},
                 {"message", message},
                 {"exit_code", r.exit_code ? Value(*r.exit_code) : Value()},
                 {"reboot_required", false}};
  });
}

}  // namespace velk::commands
