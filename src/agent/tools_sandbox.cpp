// Sandbox command and file tools: shell commands, package installs, writing, reading and handing
// files to the user through the export guard.
#include <fmt/format.h>

#include "agent/agent_texts.hpp"
#include "agent/dispatcher.hpp"
#include "agent/reply_parse.hpp"
#include "agent/sandbox_paths.hpp"
#include "desktop/programs.hpp"
#include "shell_read/files.hpp"
#include "helpers/bus_refusal.hpp"
#include "helpers/regex.hpp"
#include "helpers/text.hpp"
#include "i18n/i18n.hpp"
#include "shell_read/paths.hpp"
#include "helpers/unicode.hpp"
#include "vault/vault.hpp"

namespace velk::agent {
namespace {

using helpers::shell_quote;

// Returns an owning string, because the callers join the result with + to other strings.
std::string trim_end(std::string_view s) { return std::string(helpers::trim_end(s)); }

// A stream holding only whitespace is left out with its heading, while the exit code line is
// always there. Standard output "ok" with empty stderr and code 0 gives three lines: "stdout:",
// "ok" and "exit code: 0".
std::string output_text(const SandboxOutput& out) {
  std::string text;
  if (!helpers::trim(out.stdout_text).empty()) text += "stdout:\n" + trim_end(out.stdout_text) + "\n";
  if (!helpers::trim(out.stderr_text).empty()) text += "stderr:\n" + trim_end(out.stderr_text) + "\n";
  text += fmt::format("exit code: {}", out.code);
  return text;
}

// A command that starts a desktop program from the shell (where it would not show on the live desktop).
ToolOutcome run_command(std::string_view command, TaskContext& ctx) {
  // bash runs the line, the shell whose language the confirmation rules read.
  std::string line = shell_read::bash_invocation(command);
  RenderSlot slot;
  bool render = ctx.is_render_command && ctx.is_render_command(command);
  std::uint64_t timeout = ctx.command_timeout;
  if (render && ctx.render_queue) {
    // The queue gets a callback that reads the cancel flag, so a render still waiting for its turn
    // can be given up.
    slot = ctx.render_queue([&] { return ctx.agent.state().cancel.load(); });
    if (slot.kind == RenderSlot::Kind::cancelled) return {ui_text("task_cancelled"), false, std::nullopt};
    if (slot.kind == RenderSlot::Kind::held) line = shell_read::bash_invocation(command, true);
  }
  // 3600 is a floor and not a replacement: a command_timeout of 600 becomes 3600, one of 7200
  // stays.
  if (render) timeout = std::max<std::uint64_t>(timeout, 3600);
  SandboxOutput out = ctx.sandbox.run(line, std::chrono::seconds(timeout), ctx.stop);
  // Released directly after the run, ahead of the returns below, so neither the refusal path nor
  // show_result keeps the slot occupied.
  if (slot.kind == RenderSlot::Kind::held && slot.release) slot.release();
  // A refusal of the desktop's session reads as success (the program often ends with 0): the
  // answer says in words that nothing opened, and why, in place of the bus's own lines.
  if (auto refusal = helpers::bus_refusal(out.stdout_text + "\n" + out.stderr_text)) {
    // The refusal was looked for in both streams joined, so both are cleaned. The outcome is a
    // failure even when the exit code shown in the text is 0.
    out.stdout_text = helpers::without_bus_refusals(out.stdout_text);
    out.stderr_text = helpers::without_bus_refusals(out.stderr_text);
    return {helpers::bus_refusal_text(*refusal) + "\n\n" + output_text(out), false, std::nullopt};
  }
  std::string text = output_text(out);
  // Runs with --headless or --version are not meant to show a window, so the hint would mislead
  // there. It is only added to the text and does not change the outcome.
  if (desktop::starts_gui_program(command) && command.find("--headless") == std::string_view::npos &&
      command.find("--version") == std::string_view::npos) {
    text += i18n::pick("\n\nNote: start desktop programs with open_app <program> or open_file <path> – only then do they appear visibly on the live desktop and stay open.", "\n\nHinweis: Desktop-Programme startest du mit open_app <programm> oder open_file <pfad> – nur so erscheinen sie sichtbar auf dem Live-Desktop und bleiben offen.", "\n\nNota: inicia los programas de escritorio con open_app <programa> o open_file <ruta>; solo así aparecen visibles en el escritorio en vivo y siguen abiertos.");
  }
  // Only a command that ended with 0 has a result worth showing; the hook may return nothing, and
  // then the text stays as it is.
  if (out.code == 0 && ctx.show_result) {
    if (auto note = ctx.show_result(command, ctx)) text += *note;
  }
  return {text, out.code == 0, std::nullopt};
}

// The first ":::" divides path and content, so the content may contain more of them but the path
// none. "a.txt ::: x ::: y" gives the path "a.txt" and the content "x ::: y".
ToolOutcome write_file(std::string_view input, TaskContext& ctx) {
  auto sep = input.find(":::");
  if (sep == std::string_view::npos) {
    return {std::string(i18n::pick("Wrong format. Expected: <path> ::: <content>", "Falsches Format. Erwartet: <pfad> ::: <inhalt>", "Formato incorrecto. Se espera: <ruta> ::: <contenido>")), false,
            std::nullopt};
  }
  std::string path(helpers::trim(input.substr(0, sep)));
  std::string_view rest = input.substr(sep + 3);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);
  // The stripped text is what gets written, staged and counted below, so a code fence the model
  // put around the content does not end up in the file.
  std::string content = strip_code_fence(rest);
  // A code project's git settings are read-only for every task in the sandbox: said at once, not
  // left to the sandbox's "read-only file system".
  if (auto full = normalize_sandbox_path(path, ctx.sandbox.resolve_path);
      full && full->starts_with("/home/velk/code/") && shell_read::git_program_path(*full)) {
    return {std::string(i18n::pick("Refused: this path is one of a code project's git settings (its configuration, hooks and the like). Tasks cannot change them; they are read-only in the sandbox. The user changes them in the code window or outside the sandbox.", "Abgelehnt: Dieser Pfad gehört zu den git-Einstellungen eines Code-Projekts (Konfiguration, Hooks und Ähnliches). Aufgaben können sie nicht ändern; sie sind in der Sandbox schreibgeschützt. Der Benutzer ändert sie im Code-Fenster oder außerhalb der Sandbox.", "Rechazado: esta ruta es uno de los ajustes git de un proyecto de código (su configuración, hooks y similares). Las tareas no pueden cambiarlos; son de solo lectura en la sandbox. El usuario los cambia en la ventana de código o fuera de la sandbox.")),
            false, std::nullopt};
  }
  // A path that could not be normalized above was not refused there; it arrives here, and the
  // error of write_file is what the model reads.
  auto written = ctx.sandbox.write_file(path, content);
  if (!written) return {written.error(), false, std::nullopt};
  std::string note;
  // Staging uses the content in memory, not a read back from the sandbox, and the path that
  // write_file returned. If it fails, only the note changes: the file exists by then, so the
  // outcome stays a success.
  auto staged = ctx.export_guard.stage_text(strip_workspace_prefix(*written), content);
  if (staged) {
    // The pattern is picked by language at run time, so fmt cannot check it at compile time and
    // needs fmt::runtime. Each translation must therefore keep the same number of placeholders.
    note = fmt::format(fmt::runtime(i18n::pick(" Staged for the user to take over (Diff-Guard: {}).", " Für den Benutzer zur Übernahme bereitgestellt (Diff-Guard: {}).", " Preparado para que el usuario lo adopte (Diff-Guard: {}).")),
                       staged->name);
  } else {
    note = std::string(i18n::pick(" Not staged for the user: ", " Nicht zur Übernahme bereitgestellt: ", " No preparado para el usuario: ")) + staged.error();
  }
  return {fmt::format(fmt::runtime(i18n::pick("File written: {} ({} bytes).{}", "Datei geschrieben: {} ({} Bytes).{}", "Archivo escrito: {} ({} bytes).{}")), *written,
                      content.size(), note),
          true, std::nullopt};
}

// Unlike write_file, this stages bytes read from the sandbox, so it also serves files that a
// command produced. Here staging is the whole purpose, so its failure fails the tool.
ToolOutcome share_file(std::string_view input, TaskContext& ctx) {
  auto path = normalize_sandbox_path(input, ctx.sandbox.resolve_path);
  if (!path) return {path.error(), false, std::nullopt};
  // The cap is 100 * 1048576 bytes. The default read_bytes set up below refuses a larger file
  // instead of cutting it.
  auto bytes = ctx.sandbox.read_bytes(*path, 104'857'600);
  if (!bytes) return {bytes.error(), false, std::nullopt};
  auto staged = ctx.export_guard.stage(strip_workspace_prefix(*path), *bytes);
  if (!staged) {
    return {std::string(i18n::pick("Not staged for the user: ", "Nicht zur Übernahme bereitgestellt: ", "No preparado para el usuario: ")) + staged.error(), false,
            std::nullopt};
  }
  // Keeps what follows the last slash: in "/home/velk/code/a.txt" that slash is at index 15, so
  // the name starts at 16. Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  std::string name = path->substr(path->find_last_of('/') + 1);
  // A blocked type still counts as success, because the file is staged and the user can release
  // it. The text tells the model what to pass on.
  if (staged->blocked_type) {
    return {fmt::format(fmt::runtime(i18n::pick("“{}” is in the Diff-Guard, but the file type {} is blocked in the security settings. Tell the user in the Final Answer: they can allow the type under Settings → Security → “Blocked file types” and then take over the file – it also stays in the sandbox.", "„{}“ liegt im Diff-Guard, aber der Dateityp {} ist in den Sicherheitseinstellungen gesperrt. Sage dem Benutzer in der Final Answer: Er kann den Typ unter Einstellungen → Sicherheit → „Gesperrte Dateitypen“ freigeben und die Datei dann übernehmen – sie liegt außerdem in der Sandbox.", "“{}” está en el Diff-Guard, pero el tipo de archivo {} está bloqueado en los ajustes de seguridad. Dile al usuario en la Final Answer: puede permitir el tipo en Ajustes → Seguridad → “Tipos de archivo bloqueados” y luego adoptar el archivo; además sigue en la sandbox.")),
                        name, *staged->blocked_type),
            true, std::nullopt};
  }
  return {fmt::format(fmt::runtime(i18n::pick("“{}” is ready for the user to take over (Diff-Guard). Once they approve it, they get the file.", "„{}“ liegt für den Benutzer zur Übernahme bereit (Diff-Guard). Nach seiner Freigabe bekommt er die Datei.", "“{}” está lista para que el usuario la adopte (Diff-Guard). Cuando la apruebe, recibirá el archivo.")),
                      name),
          true, std::nullopt};
}

}  // namespace

// Fills in the file operations a port lacks, building them on its run and resolve_path; operations
// already present are kept. Both functions are copied here, so they must be set before this call,
// and replacing them in the port later does not affect the operations built from them.
void add_file_ops(SandboxPort& port) {
  auto run = port.run;
  auto resolve = port.resolve_path;
  auto failure = [](const SandboxOutput& out) {
    // Prefers the script's own message, which is why the scripts below write their reasons to
    // stderr. With nothing there, a code of 3 becomes "exit code 3".
    std::string why(helpers::trim(out.stderr_text));
    return why.empty() ? fmt::format("exit code {}", out.code) : why;
  };
  if (!port.write_file) {
    // Base64 carries the content through the shell, so quotes, line breaks and zero bytes arrive
    // unchanged. The temporary file is made in the target's folder because a rename replaces a
    // file in one step only within one file system. mktemp creates it with mode 0600, so chmod
    // gives it the usual mode of a new file: with umask 022, 0666 & ~022 is 0644.
    port.write_file = [run, resolve, failure](std::string_view path, std::string_view content)
        -> std::expected<std::string, std::string> {
      auto full = resolve(helpers::trim(path));
      if (!full) return std::unexpected(full.error());
      // Beside the target first, then one rename: a write cut short leaves the old file whole.
      std::string script = fmt::format(
          "p={}; d=$(dirname \"$p\"); mkdir -p \"$d\" && t=$(mktemp \"$d/.velk-write-XXXXXX\") || exit 1; "
          "if printf '%s' {} | base64 -d > \"$t\" && chmod \"$(printf '%o' $((0666 & ~$(umask))))\" \"$t\" && "
          "mv -f \"$t\" \"$p\"; then :; else rm -f \"$t\"; exit 1; fi",
          shell_quote(*full), shell_quote(vault::base64_encode(content)));
      // The empty stop token means that a stop request does not interrupt the write; the 60
      // seconds are its limit.
      SandboxOutput out = run(script, std::chrono::seconds(60), {});
      if (out.code != 0) return std::unexpected(failure(out));
      // Hands back the resolved path, not the one given, so the caller reports and stages the
      // place really written.
      return *full;
    };
  }
  if (!port.read_text_head) {
    port.read_text_head = [run, resolve, failure](std::string_view path) -> std::expected<std::string, std::string> {
      auto full = resolve(helpers::trim(path));
      if (!full) return std::unexpected(full.error());
      // A longer file is no error: head returns its first 60000 bytes and ends with 0. The "--"
      // keeps a path that starts with a dash from being read as an option.
      SandboxOutput out = run("head -c 60000 -- " + shell_quote(*full), std::chrono::seconds(30), {});
      if (out.code != 0) return std::unexpected(failure(out));
      return out.stdout_text;
    };
  }
  if (!port.read_bytes) {
    // The script checks the size before it encodes anything, so an oversized file costs no
    // transfer. Exit code 2 means missing or not readable by stat, 3 means over the cap, and the
    // message on stderr becomes the error. The doubled braces are fmt's escape for the shell's
    // own.
    port.read_bytes = [run, resolve, failure](std::string_view path, std::uint64_t cap) -> std::expected<std::string, std::string> {
      auto full = resolve(helpers::trim(path));
      if (!full) return std::unexpected(full.error());
      std::string q = shell_quote(*full);
      std::string script = fmt::format(
          "p={}; [ -f \"$p\" ] || {{ echo \"No such file: $p\" >&2; exit 2; }}; n=$(stat -c %s -- \"$p\") || exit 2; "
          "[ \"$n\" -le {} ] || {{ echo \"The file is larger than {} MB.\" >&2; exit 3; }}; base64 -w0 -- \"$p\"",
          q, cap, cap / 1'048'576);
      // Base64 on a single line brings binary content back through a text stream; it is decoded
      // again below.
      SandboxOutput out = run(script, std::chrono::seconds(120), {});
      if (out.code != 0) return std::unexpected(failure(out));
      return vault::base64_decode(helpers::trim(out.stdout_text));
    };
  }
  // Package installs go only through the sandbox's own installation (its lock and list refresh);
  // a port without one has none.
  if (!port.install_packages) {
    // Putting a function here that reports the absent sandbox lets run_sandbox_tool call
    // install_packages without testing it first.
    port.install_packages = [](std::string_view) { return no_sandbox_output(); };
  }
}

// The port's operations are called here without a test for empty ones, so the port must bring them
// all or have gone through add_file_ops before.
ToolOutcome run_sandbox_tool(std::string_view tool, std::string_view input, TaskContext& ctx) {
  if (tool == "run_command" || tool == "execute_command" || tool == "shell") return run_command(input, ctx);
  if (tool == "install_packages") {
    SandboxOutput out = ctx.sandbox.install_packages(input);
    return {fmt::format("{}{}\nexit code: {}", trim_end(out.stdout_text), trim_end(out.stderr_text), out.code), out.code == 0,
            std::nullopt};
  }
  if (tool == "write_file") return write_file(input, ctx);
  if (tool == "read_file") {
    auto text = ctx.sandbox.read_text_head(input);
    if (!text) return {std::string(i18n::pick("Reading failed: ", "Lesen fehlgeschlagen: ", "Error al leer: ")) + text.error(), false, std::nullopt};
    // Said in words, since an empty text would leave the model unsure whether the read had worked.
    if (text->empty()) return {std::string(i18n::pick("(file is empty)", "(Datei ist leer)", "(el archivo está vacío)")), true, std::nullopt};
    return {*text, true, std::nullopt};
  }
  if (tool == "share_file") return share_file(input, ctx);
  return {unknown_tool_text(tool, i18n::current_language()), false, std::nullopt};
}

}  // namespace velk::agent
