// The file operations of the code window: listing, reading, writing, uploading, changing and
// searching a project's files, and the background jobs of its sessions.
#include "code/mod/ops.hpp"

#include <fmt/format.h>

#include "code/mod/project.hpp"
#include "code/mod/sandbox.hpp"
#include "code/mod/window_files.hpp"
#include "helpers/text.hpp"
#include "i18n/i18n.hpp"
#include "util/log.hpp"
#include "vault/vault.hpp"

namespace velk::code::ops {
namespace {

using helpers::shell_quote;

// 50 * 1024 * 1024 bytes, compared with the decoded data and not with the longer base64 text.
constexpr std::size_t kUploadLimit = 52428800;

}  // namespace

// Like the operations below, this checks its parameters first and returns the first error
// unchanged, so the sandbox isn't asked with a bad folder. A missing "path" is no error here: it
// is passed on as empty text.
Result tree(const Json& p, Env& env) {
  auto f = folder(p);
  if (!f) return std::unexpected(f.error());
  return list_dir_marked(*env.sandbox, f->path, optional(p, "path"));
}

Result files(const Json& p, Env& env) {
  auto f = folder(p);
  if (!f) return std::unexpected(f.error());
  return list_project_files(*env.sandbox, f->path);
}

Result read_text(const Json& p, Env& env) {
  auto f = folder(p);
  if (!f) return std::unexpected(f.error());
  auto path = required(p, "path");
  if (!path) return std::unexpected(path.error());
  return read_for_view(*env.sandbox, f->path, *path);
}

Result save_text(const Json& p, Env& env) {
  auto f = folder(p);
  if (!f) return std::unexpected(f.error());
  auto path = inside(p, "path", f->path);
  if (!path) return std::unexpected(path.error());
  // A missing "content" counts as empty text, so such a call writes an empty file. The files event
  // follows only a successful write and carries the folder as the caller sent it.
  if (auto written = env.sandbox->write_file(*path, optional(p, "content")); !written)
    return std::unexpected(written.error());
  emit_files_event(f->given);
  return ok_value();
}

Result upload(const Json& p, Env& env) {
  auto f = folder(p);
  if (!f) return std::unexpected(f.error());
  auto path = inside(p, "path", f->path);
  if (!path) return std::unexpected(path.error());
  // Empty data is refused here as a missing parameter, so this operation doesn't create empty
  // files; the "touch" change does.
  auto data = required(p, "data");
  if (!data) return std::unexpected(data.error());
  // Decoded here so that malformed base64 is refused and the limit applies to the real size before
  // anything runs in the sandbox.
  auto bytes = vault::base64_decode(*data);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > kUploadLimit) return std::unexpected("50 MB max");
  // The bytes are encoded again and travel as text inside the script, where base64 -d restores
  // them. The quoted VELK_EOF keeps the shell from expanding anything in that text, and the &&
  // skips the write when the parent folder can't be made.
  std::string q = shell_quote(*path);
  std::string script = "mkdir -p \"$(dirname " + q + ")\" && base64 -d > " + q + " <<'VELK_EOF'\n" +
                       vault::base64_encode(*bytes) + "\nVELK_EOF";
  auto ran = sandbox_sh_git_writable(*env.sandbox, script, 300);
  if (!ran) return std::unexpected(ran.error());
  emit_files_event(f->given);
  return Json{{"path", *path}};
}

// Builds one shell script for the chosen change, runs it, renews the protection of the git
// settings and only then looks at the script's result. Both paths go through inside(), and they
// enter the script only in quoted form.
Result fs_change(const Json& p, Env& env) {
  auto f = folder(p);
  if (!f) return std::unexpected(f.error());
  auto source = inside(p, "path", f->path);
  if (!source) return std::unexpected(source.error());
  auto op = required(p, "op");
  if (!op) return std::unexpected(op.error());
  std::string script;
  std::string s = shell_quote(*source);
  if (*op == "rename" || *op == "copy") {
    auto target = inside(p, "to", f->path);
    if (!target) return std::unexpected(target.error());
    std::string t = shell_quote(*target);
    // The test for an existing target matters because mv and cp -r would otherwise put the source
    // inside a folder of that name. Only rename makes missing parents: renaming to "b/c.txt"
    // creates "b", while copying there fails if "b" doesn't exist.
    script = *op == "rename" ? "[ ! -e " + t + " ] && mkdir -p \"$(dirname " + t + ")\" && mv " + s + " " + t
                             : "[ ! -e " + t + " ] && cp -r " + s + " " + t;
  } else if (*op == "delete") {
    // The project folder itself is deleted only with the folder operation.
    if (*source == f->path) return std::unexpected("unknown op");
    // With -f a path that is already gone counts as deleted, so repeating the call succeeds.
    script = "rm -rf " + s;
  } else if (*op == "mkdir") {
    script = "mkdir -p " + s;
  } else if (*op == "touch") {
    // The test keeps an existing file from being emptied by the redirection. The parents are made
    // before it, so they stay even when it fails.
    script = "mkdir -p \"$(dirname " + s + ")\" && [ ! -e " + s + " ] && : > " + s;
  } else {
    return std::unexpected("unknown op");
  }
  // The user's own change in the window: a folder that holds a bound setting moves or goes too.
  auto ran = sandbox_sh_git_writable(*env.sandbox, script, 60);
  // Runs even when the script failed, since a failed script may have changed part of the folder. A
  // failure here is only logged and doesn't change the answer.
  if (auto kept = env.sandbox->keep_git_settings(f->path); !kept)
    util::logf("CODE", "git-Einstellungen von {} nicht geschützt: {}", f->path, kept.error());
  if (!ran) {
    // The scripts' own check of the target ("[ ! -e … ]") fails without a word: say why.
    if (ran.error().empty() && (*op == "rename" || *op == "copy" || *op == "touch")) {
      // Dereferencing inside() is sound here because rename and copy already returned above if
      // "to" was bad. Touch has no "to", so its source is the name that was taken.
      std::string name(*op == "touch" ? *source : *inside(p, "to", f->path));
      // Keeps the part after the last slash, so a target ending in "src/main.cpp" is reported as
      // "main.cpp".
      name = name.substr(name.find_last_of('/') + 1);
      return std::unexpected(fmt::format(
          fmt::runtime(i18n::pick("\"{}\" already exists. Choose another name.",
                                  "„{}“ gibt es schon. Wähle einen anderen Namen.",
                                  "«{}» ya existe. Elige otro nombre.")),
          name));
    }
    return std::unexpected(ran.error());
  }
  emit_files_event(f->given);
  return ok_value();
}

Result search(const Json& p, Env& env) {
  auto f = folder(p);
  if (!f) return std::unexpected(f.error());
  auto query = required(p, "query");
  if (!query) return std::unexpected(query.error());
  return search_project(*env.sandbox, f->path, *query, flag(p, "regex", false), flag(p, "case", false));
}

Result processes(const Json& p, Env& env) { return list_background_jobs(*env.sandbox, optional(p, "session")); }

Result kill_process(const Json& p, Env& env) {
  auto id = required(p, "id");
  if (!id) return std::unexpected(id.error());
  auto report = forward(env.services.process, "kill_process", Json{{"id", *id}});
  // A refusal by the service goes through output_value() like a report does, while a missing id is
  // returned directly as an error. A string report is passed on without JSON quotes; any other
  // value is dumped as JSON.
  if (!report) return output_value(std::unexpected(report.error()));
  return output_value(report->is_string() ? report->get<std::string>() : json::dump(*report));
}

Result commands(const Json& p, Env& env) {
  auto f = folder(p);
  if (!f) return std::unexpected(f.error());
  return list_custom_commands(*env.sandbox, f->path);
}

Result term_open(const Json& p, Env& env) {
  auto f = folder(p);
  if (!f) return std::unexpected(f.error());
  // A size that is missing, not an integer or above 65535 falls back to 100 by 30, so 70000
  // columns become 100. Zero is within number()'s range and passes through.
  Json args{{"path", f->path}, {"cols", number(p, "cols", 100)}, {"rows", number(p, "rows", 30)}};
  return forward(env.services.terminal, "term_open", args);
}

Result term_write(const Json& p, Env& env) {
  auto id = required(p, "id");
  if (!id) return std::unexpected(id.error());
  return forward(env.services.terminal, "term_write", Json{{"id", *id}, {"data", optional(p, "data")}});
}

Result term_resize(const Json& p, Env& env) {
  auto id = required(p, "id");
  if (!id) return std::unexpected(id.error());
  // The fallbacks are the fixed sizes of term_open(), not the terminal's present ones: a call that
  // sends only "cols" also asks for 30 rows.
  Json args{{"id", *id}, {"cols", number(p, "cols", 100)}, {"rows", number(p, "rows", 30)}};
  return forward(env.services.terminal, "term_resize", args);
}

Result term_close(const Json& p, Env& env) {
  auto id = required(p, "id");
  if (!id) return std::unexpected(id.error());
  return forward(env.services.terminal, "term_close", Json{{"id", *id}});
}

Result term_list(const Json&, Env& env) { return forward(env.services.terminal, "term_list", Json::object()); }

Result open_preview(const Json& p, Env& env) {
  auto url = required(p, "url");
  if (!url) return std::unexpected(url.error());
  // Only success or failure of the service counts; the value it answers with is dropped in favour
  // of the plain ok.
  auto opened = forward(env.services.preview, "open_preview", Json{{"url", *url}});
  if (!opened) return std::unexpected(opened.error());
  return ok_value();
}

}  // namespace velk::code::ops
