// The window's sandbox commands: status, packages, limits and usage, transfers in and out, and the
// diagnosis report.
#include "commands/sandbox_commands.hpp"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "agent/sandbox_paths.hpp"
#include "desktop/programs.hpp"
#include "desktop/status.hpp"
#include "core/dispatcher.hpp"
#include "diff_guard/staging.hpp"
#include "diagnose/diagnose.hpp"
#include "hardware/hardware.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "ollama/status.hpp"
#include "runtime/host_setup.hpp"
#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/check.hpp"
#include "sandbox/command.hpp"
#include "sandbox/files.hpp"
#include "sandbox/packages.hpp"
#include "sandbox/status.hpp"
#include "sandbox/texts.hpp"
#include "sandbox_channel/channel.hpp"
#include "sandbox_resources/resources.hpp"
#include "core/file_exchange.hpp"
#include "settings/catalogue.hpp"
#include "settings/settings.hpp"
#include "settings/text_util.hpp"
#include "util/app_info.hpp"
#include "util/output_decode.hpp"
#include "util/paths.hpp"
#include "vault/vault.hpp"

namespace velk::commands {
namespace {

using core::Answer;
using core::Args;
using core::CommandContext;
using core::Value;

constexpr std::uint64_t kFileLimit = core::kUploadFileBytes;
constexpr std::uint64_t kTarLimit = core::kUploadArchiveBytes;
// 100 MiB: 100 * 1024 * 1024 = 104,857,600 bytes.
constexpr std::uint64_t kFetchLimit = 104'857'600;

// Goes through JSON text, which keeps the keys in the order the ordered object holds them.
// `dump()` throws on a string that is not valid UTF-8, so text from outside has to be converted
// before it is put into `j`.
Value to_value(const nlohmann::ordered_json& j) { return Value::parse(j.dump()); }

using helpers::trim;

// Gives the decoded bytes of the `dataB64` argument, or an error text. The limit counts decoded
// bytes, not characters: base64 writes 4 characters for 3 bytes, so the text may be about a third
// longer than the limit.
std::expected<std::string, std::string> decode_payload(const Args& args, std::uint64_t limit) {
  // Read in place: the text is the largest thing a command takes, and a copy would double it.
  const Value* data = args.raw("dataB64");
  // For a missing argument or one of another type, the typed `get` is called just for its error
  // text. The test of `data` must come before `get_ref` below, which needs a string.
  if (data == nullptr || !data->is_string()) return std::unexpected(args.get<std::string>("dataB64").error());
  auto bytes = sandbox::decode_base64(trim(data->get_ref<const std::string&>()));
  if (!bytes) return std::unexpected(bytes.error());
  // A payload of exactly `limit` bytes is accepted; one byte more is refused.
  if (bytes->size() > limit) {
    return std::unexpected(sandbox::error_text("file_too_large", i18n::message("file_too_large")));
  }
  return bytes;
}

// Turns the result of an upload into an answer: the path as a JSON string, or the error text
// unchanged.
Answer path_answer(std::expected<std::string, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return Value(*r);
}

// The listing entries of `find -printf '%y\t%s\t%f\n'`, directories first, then by lower-cased name.
Value listing(std::string_view out) {
  struct Entry {
    std::string name;
    bool dir;
    std::uint64_t size;
    // The lower-cased name, made once per entry so that the sort does not convert it again at each
    // comparison.
    std::string key;
  };
  std::vector<Entry> entries;
  while (!out.empty()) {
    auto nl = out.find('\n');
    // Without a newline `nl` is `npos`, and `substr` then takes the whole rest, so a last line
    // that is not terminated is read too.
    std::string_view line = out.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto t1 = line.find('\t');
    // Only the first two tabs separate fields, so a tab inside a file name stays part of the name.
    // In `d\t4096\tsrc` the tabs are at 1 and 6, which gives the type `d`, the size `4096` and the
    // name `src`. When the first tab is missing, `t2` becomes `npos` as well and the line is
    // skipped.
    auto t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 != std::string_view::npos) {
      std::string_view type = line.substr(0, t1), size_text = line.substr(t1 + 1, t2 - t1 - 1);
      // `from_chars` does not accept a leading plus sign, so it is taken off first.
      if (size_text.starts_with('+')) size_text.remove_prefix(1);
      std::uint64_t size = 0;
      auto [p, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
      // A size that is empty, too large for 64 bits or followed by other characters counts as 0.
      // The entry itself stays in the list.
      if (ec != std::errc() || p != size_text.data() + size_text.size()) size = 0;
      std::string name(line.substr(t2 + 1));
      // Only the type `d` counts as a directory; a symbolic link has the type `l` and is listed
      // with the files, even when it points to a folder.
      entries.push_back({name, type == "d", size, settings::text::to_lower(name)});
    }
    // This has to stop the loop before the next line: `npos + 1` wraps to 0, nothing would be
    // removed from `out`, and the loop would never end.
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  // The sort is stable, so names that differ only in case, such as `README` and `Readme`, keep the
  // order in which `find` printed them.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.key < b.key;
  });
  Value list = Value::array();
  for (const auto& e : entries) list.push_back(Value{{"name", e.name}, {"dir", e.dir}, {"size", e.size}});
  return list;
}

// The runtime's status for the diagnosis: the engine, what this computer has of what it needs (as
// the window's set-up shows it) and the look inside. A person reads it (the problem report shows it
// before it goes), so the engine is named as it runs on this system.
nlohmann::json runtime_status(const sandbox::SandboxHandle& sandbox) {
  auto info = runtime::describe_engine();
  nlohmann::json r = nlohmann::json::object();
  // The host's set-up fields are present only outside local mode. In local mode the object holds
  // just the engine fields and the check, so a reader of the report has to allow for their
  // absence.
  if (!runtime::local_mode()) {
    const auto host = runtime::host_setup::status();
    r = {{"installed", host.installed},
         {"kernel_version", host.kernel_version},
         {"user_namespaces", host.user_namespaces},
         {"missing", host.missing},
         {"sandbox_installed", host.sandbox_installed},
         {"raw_output", host.raw_output}};
  }
  // `update` adds to the host fields and replaces a key that is already there. The engine name is
  // chosen in order: local mode gives `container`, otherwise an active virtual machine gives
  // `qemu`, and what is left is `bubblewrap`.
  r.update(nlohmann::json{{"engine", runtime::active_kind() == runtime::Kind::local ? "container"
                                 : runtime::vm_active()                        ? "qemu"
                                                                               : "bubblewrap"},
                      {"label", info.label},
                      {"program", runtime::engine_program().program},
                      {"version", info.version},
                      {"report", info.report},
                      {"found", info.found},
                      {"running", info.running},
                      {"exists", info.exists}});
  r["check"] = nlohmann::json::parse(sandbox::self_check(sandbox).dump());
  return r;
}

}  // namespace

// Asks each part of the program for its state, puts the answers into one `ReportInputs` and lets
// `diagnose::report` build the entries. Nothing is kept between calls, so listing the files and
// saving them are two separate measurements and their contents can differ.
std::vector<diagnose::DiagnosisFile> gather_report(core::AppState& state, bool with_tasks) {
  diagnose::ReportInputs in;
  in.app = nlohmann::json::parse(json::dump(json::to_value(util::app_info())));
  in.runtime = runtime_status(state.sandbox);
  in.sandbox = nlohmann::json::parse(sandbox::status_text(state.sandbox).dump());
  // As the window reads it: a message chosen by its key is made in the language of now.
  in.desktop = nlohmann::json::parse(desktop::status_to_value(desktop::status(state.desktop)).dump());
  in.local_ai = nlohmann::json::parse(json::dump(ollama::to_json(ollama::status(state.local_models.models))));
  // The host record as the probe measures it now (the local model server keeps its own).
  in.hardware = nlohmann::json::parse(hardware::serialize_hardware_info(hardware::probe()).dump());
  in.agent_status = agent::status_copy(state.agent).status;
  in.agent_busy = state.agent.is_busy();
  // The record read here is not the masked one that the settings commands send to the window. Only
  // its summary may go into the report inputs, never the record itself.
  in.settings = settings::settings_summary(nlohmann::json::parse(settings::settings_to_json(vault::read_settings(state.vault))));
  in.logs_dir = util::logs_dir();
  in.data_dir = util::data_dir();
  return diagnose::report(in, with_tasks);
}

void register_sandbox_commands(core::Dispatcher& d) {
  d.register_handler("get_sandbox_status", [](const Args&, CommandContext& ctx) -> Answer {
    return to_value(sandbox::status_text(ctx.state.sandbox));
  });

  // After the upgrade the creative apps are linked into the user's program folder again: an
  // upgraded system package may now be newer than an app's own copy, or the other way round.
  d.register_handler("update_sandbox_programs", [](const Args&, CommandContext& ctx) -> Answer {
    auto n = sandbox::update_programs();
    // A failed upgrade ends here, before the linking, so the existing links are left alone.
    if (!n) return std::unexpected(n.error());
    desktop::link_zorv_apps(ctx.state.desktop);
    return Value(*n);
  });

  d.register_handler("get_sandbox_limits", [](const Args&, CommandContext&) -> Answer {
    return to_value(sandbox_resources::to_json(sandbox_resources::read_wsl_limits()));
  });

  // Both numbers are required, and memory is checked first, so it is the one named when both are
  // missing. The answer is built from the limits that `write_wsl_limits` returns, not from the
  // arguments.
  d.register_handler("set_sandbox_limits", [](const Args& args, CommandContext&) -> Answer {
    auto memory = args.get<std::uint32_t>("memoryGb");
    if (!memory) return std::unexpected(memory.error());
    auto processors = args.get<std::uint32_t>("processors");
    if (!processors) return std::unexpected(processors.error());
    auto limits = sandbox_resources::write_wsl_limits(*memory, *processors);
    if (!limits) return std::unexpected(limits.error());
    return to_value(sandbox_resources::to_json(*limits));
  });

  d.register_handler("get_sandbox_usage", [](const Args&, CommandContext&) -> Answer {
    auto usage = sandbox_resources::usage();
    // An empty result is reported with a fixed text and not through `sandbox::message`, so it is
    // the same in every language.
    if (!usage) return std::unexpected(std::string("sandbox not running"));
    return to_value(sandbox_resources::to_json(*usage));
  });

  // No path through this body succeeds. It checks the argument, then whether the sandbox is in
  // use, and then says that the disk cannot be resized.
  d.register_handler("set_sandbox_disk", [](const Args& args, CommandContext& ctx) -> Answer {
    auto gb = args.get<std::uint32_t>("gb");
    if (!gb) return std::unexpected(gb.error());
    // Either a sandbox phase that counts as working or a busy agent is enough for the busy answer,
    // which takes precedence over the general refusal below.
    if (sandbox::is_working(ctx.state.sandbox.progress().phase) || ctx.state.agent.is_busy()) {
      return std::unexpected(sandbox::message("sandbox_busy"));
    }
    // The sandbox's root and home are folders of the data folder: there is no disk to resize.
    return std::unexpected(sandbox::message("disk_not_resizable"));
  });

  // Reads one file out of the sandbox and puts it into the export guard. The window gets an empty
  // answer on success, with neither the bytes nor a path in it.
  d.register_handler("fetch_from_sandbox", [](const Args& args, CommandContext& ctx) -> Answer {
    if (auto on = core::ensure_file_exchange(ctx.state); !on) return std::unexpected(on.error());
    auto path = args.get<std::string>("path");
    if (!path) return std::unexpected(path.error());
    auto clean = core::check_file_name(*path);
    if (!clean) return std::unexpected(clean.error());
    // Both the read and the staged path use the checked name `*clean`, not the raw argument.
    auto bytes = sandbox::read_bytes(ctx.state.sandbox, *clean, kFetchLimit);
    if (!bytes) return std::unexpected(bytes.error());
    // The file waits in the export guard, where the window lists it for the user's approval.
    diff_guard::Staging staging = ctx.state.export_guard.staging;
    // The bytes are moved into the staging call because they can be as large as `kFetchLimit`;
    // `bytes` must not be read after this.
    auto staged = diff_guard::stage_files(staging, agent::fetched_relative_path(*clean), std::move(*bytes),
                                          core::stage_options(ctx.state.export_guard));
    if (!staged) return std::unexpected(staged.error());
    return Value();
  });

  // The target folder is fixed here and the caller chooses only the name. The payload is decoded
  // before the name is read, so a bad payload is the error reported when both are wrong.
  d.register_handler("upload_to_sandbox", [](const Args& args, CommandContext& ctx) -> Answer {
    auto bytes = decode_payload(args, kFileLimit);
    if (!bytes) return std::unexpected(bytes.error());
    auto name = args.get<std::string>("name");
    if (!name) return std::unexpected(name.error());
    return path_answer(sandbox::upload_file(ctx.state.sandbox, "/home/velk/workspace/uploads", *name, *bytes));
  });

  d.register_handler("upload_to_folder", [](const Args& args, CommandContext& ctx) -> Answer {
    // Asked before the payload is decoded, so a refused exchange does not cost the decoding of a
    // large file.
    if (auto on = core::ensure_file_exchange(ctx.state); !on) return std::unexpected(on.error());
    auto bytes = decode_payload(args, kFileLimit);
    if (!bytes) return std::unexpected(bytes.error());
    auto dir = args.get<std::string>("dir");
    if (!dir) return std::unexpected(dir.error());
    auto name = args.get<std::string>("name");
    if (!name) return std::unexpected(name.error());
    // The answer is the path that `upload_file` returns, which the caller should use in place of
    // joining `dir` and `name` itself.
    return path_answer(sandbox::upload_file(ctx.state.sandbox, *dir, *name, *bytes));
  });

  // Unpacks an archive into a folder of the sandbox, creating the folder if needed. The archive
  // travels inside the script as base64 text, so no temporary file is written on either side by
  // this body.
  d.register_handler("upload_tar_to_folder", [](const Args& args, CommandContext& ctx) -> Answer {
    if (auto on = core::ensure_file_exchange(ctx.state); !on) return std::unexpected(on.error());
    auto bytes = decode_payload(args, kTarLimit);
    if (!bytes) return std::unexpected(bytes.error());
    auto dir = args.get<std::string>("dir");
    if (!dir) return std::unexpected(dir.error());
    auto folder = core::check_file_name(*dir);
    if (!folder) return std::unexpected(folder.error());
    const std::string q = sandbox_channel::shell_quote(*folder);
    // The folder's real place (after links) must stay in the home.
    const std::string script =
        "mkdir -p " + q + " || exit 1\nd=$(realpath -m -- " + q +
        ") || exit 1\ncase \"$d\" in /home/velk|/home/velk/*) ;; *) echo 'outside the home' >&2; exit 1;; esac\n"
        "base64 -d <<'VELK_EOF' | tar -x --no-same-owner --no-same-permissions -C \"$d\"\n" +
        sandbox_channel::encode_base64(*bytes) + "\nVELK_EOF\n";
    sandbox::SandboxOutput out = sandbox::run_command(ctx.state.sandbox, script, 600);
    // A folder outside the home and a failed unpacking both arrive here as a nonzero code. What
    // the script wrote to stderr, such as `outside the home`, becomes part of the message.
    if (out.code != 0) return std::unexpected(sandbox::message("upload_failed", {trim(out.stderr)}));
    return Value();
  });

  // Lists the direct children of a folder without hidden names. A folder that does not exist yet
  // is created by the script, so it normally gives an empty list and not an error.
  d.register_handler("list_sandbox_dir", [](const Args& args, CommandContext& ctx) -> Answer {
    if (auto on = core::ensure_file_exchange(ctx.state); !on) return std::unexpected(on.error());
    auto path = args.get<std::string>("path");
    if (!path) return std::unexpected(path.error());
    auto folder = core::check_file_name(*path);
    if (!folder) return std::unexpected(folder.error());
    // The script cuts the output at 500 lines before `listing` sorts it, so in a larger folder the
    // entries kept are the first ones `find` printed, not the first by name. A folder outside the
    // home prints `OUTSIDE` with exit code 0, which keeps that case apart from a failing command.
    const std::string q = sandbox_channel::shell_quote(*folder);
    const std::string script =
        "mkdir -p " + q + "; d=$(realpath -m -- " + q +
        ") || exit 1\ncase \"$d\" in /home/velk|/home/velk/*) ;; *) echo OUTSIDE; exit 0;; esac\n"
        "find \"$d\" -mindepth 1 -maxdepth 1 ! -name '.*' -printf '%y\\t%s\\t%f\\n' | head -500\n";
    sandbox::SandboxOutput out = sandbox::run_command(ctx.state.sandbox, script, 30);
    if (out.code != 0) return std::unexpected(std::string(trim(out.stderr)));
    // This test has to come before `listing`, which would skip the word because it has no tabs and
    // answer an empty list. An ordinary output line cannot be mistaken for it, as it starts with a
    // single type letter and a tab.
    if (out.stdout.starts_with("OUTSIDE")) return std::unexpected(sandbox::message("invalid_filename"));
    return listing(out.stdout);
  });

  d.register_handler("diagnosis_files", [](const Args& args, CommandContext& ctx) -> Answer {
    auto with_tasks = args.get<bool>("withTasks");
    if (!with_tasks) return std::unexpected(with_tasks.error());
    Value list = Value::array();
    // Only the lines of `file_list` go to the window. The whole report is gathered for them and
    // then dropped.
    for (auto& line : diagnose::file_list(gather_report(ctx.state, *with_tasks))) list.push_back(line);
    return list;
  });

  d.register_handler("save_diagnosis", [](const Args& args, CommandContext& ctx) -> Answer {
    auto path = args.get<std::string>("path");
    if (!path) return std::unexpected(path.error());
    auto with_tasks = args.get<bool>("withTasks");
    if (!with_tasks) return std::unexpected(with_tasks.error());
    // The report is gathered only after both arguments have been read, so a bad call does not
    // start the measuring.
    auto saved = diagnose::save(*path, gather_report(ctx.state, *with_tasks));
    if (!saved) return std::unexpected(saved.error());
    return Value();
  });
}

}  // namespace velk::commands
