/*
 * Holds files back from the workspace until someone approves them. build_staged cleans the path,
 * checks the blacklist and compares the new text with the file on disk; register_staged puts the
 * result into a Staging and, where allowed, exports it at once. Otherwise the file waits until
 * export_staged writes it or reject drops it, and both then answer the promises waiting on its id.
 * The file list and the promises have separate locks, taken one after the other and not nested.
 * Refusals are worded by guard_text in the current language.
 */
#include "diff_guard/staging.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "diff/myers.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "util/ascii.hpp"
#include "util/atomic_write.hpp"
#include "util/error_text.hpp"
#include "util/output_decode.hpp"
#include "platform/random_token.hpp"

namespace velk::diff_guard {
namespace fs = std::filesystem;

namespace {

struct Text {
  std::string_view key;
  // guard_text uses the number of the current language as the index, so this order must match the
  // order of the language values.
  std::array<std::string_view, 6> texts;  // de, en, es, fr, it, zh
};

// The placeholders are numbered in the order callers pass their values: dg_exported takes the file
// name first and the path second. Every language of an entry needs the same placeholders.
constexpr Text kTexts[] = {
    {"dg_absolute",
     {"Sicherheitssperre: Der absolute Pfad „{0}“ ist nicht erlaubt – nur relative Pfade im Workspace.",
      "Security block: the absolute path “{0}” is not allowed – only relative paths inside the workspace.",
      "Bloqueo de seguridad: la ruta absoluta «{0}» no está permitida; solo rutas relativas dentro del workspace.",
      "Blocage de sécurité : le chemin absolu « {0} » n’est pas autorisé – seulement des chemins relatifs dans l’espace de travail.",
      "Blocco di sicurezza: il percorso assoluto « {0} » non è consentito – solo percorsi relativi nello spazio di lavoro.",
      "安全拦截：不允许使用绝对路径“{0}”——只能使用工作区内的相对路径。"}},
    {"dg_blocked",
     {"Sicherheitssperre: „{0}“ ist ein gesperrter Dateityp und wird nicht auf diesen Computer übertragen.",
      "Security block: “{0}” is a blocked file type and will not be copied to this computer.",
      "Bloqueo de seguridad: «{0}» es un tipo de archivo bloqueado y no se copiará a este equipo.",
      "Blocage de sécurité : « {0} » est un type de fichier bloqué et ne sera pas copié sur cet ordinateur.",
      "Blocco di sicurezza: «{0}» è un tipo di file bloccato e non verrà copiato su questo computer.",
      "安全拦截：“{0}”是被禁止的文件类型，不会复制到这台电脑。"}},
    {"dg_blocked_file",
     {"Gesperrte Datei.",
      "Blocked file.",
      "Archivo bloqueado.",
      "Fichier bloqué.",
      "File bloccato.",
      "已阻止的文件。"}},
    {"dg_empty_path",
     {"Der Zielpfad darf nicht leer sein.",
      "The target path must not be empty.",
      "La ruta de destino no puede estar vacía.",
      "Le chemin cible ne doit pas être vide.",
      "Il percorso di destinazione non può essere vuoto.",
      "目标路径不能为空。"}},
    {"dg_escape",
     {"Sicherheitssperre: Der Zielpfad liegt außerhalb des VELK-Workspace.",
      "Security block: the target path is outside the VELK workspace.",
      "Bloqueo de seguridad: la ruta de destino está fuera del workspace de VELK.",
      "Blocage de sécurité : le chemin cible est en dehors de l’espace de travail VELK.",
      "Blocco di sicurezza: il percorso di destinazione è fuori dallo spazio di lavoro di VELK.",
      "安全拦截：目标路径在 VELK 工作区之外。"}},
    {"dg_exported",
     {"„{0}“ wurde geprüft und nach {1} übernommen.",
      "“{0}” was reviewed and copied to {1}.",
      "«{0}» se revisó y se copió a {1}.",
      "« {0} » a été vérifié et copié vers {1}.",
      "«{0}» è stato controllato e copiato in {1}.",
      "“{0}”已审核并复制到 {1}。"}},
    {"dg_invalid_name",
     {"Sicherheitssperre: „{0}“ ist auf diesem Computer kein gültiger Dateiname: {1}.",
      "Security block: “{0}” is not a valid file name on this computer: {1}.",
      "Bloqueo de seguridad: «{0}» no es un nombre de archivo válido en este equipo: {1}.",
      "Blocage de sécurité : « {0} » n’est pas un nom de fichier valide sur cet ordinateur : {1}.",
      "Blocco di sicurezza: « {0} » non è un nome di file valido su questo computer: {1}.",
      "安全拦截：“{0}”在这台电脑上不是有效的文件名：{1}。"}},
    {"dg_mkdir_failed",
     {"Der Zielordner konnte nicht angelegt werden: {0}",
      "The target folder could not be created: {0}",
      "No se pudo crear la carpeta de destino: {0}",
      "Le dossier cible n’a pas pu être créé : {0}",
      "Impossibile creare la cartella di destinazione: {0}",
      "无法创建目标文件夹：{0}"}},
    {"dg_not_found",
     {"Die Datei {0} wartet nicht mehr auf Freigabe.",
      "The file {0} is no longer waiting for approval.",
      "El archivo {0} ya no espera aprobación.",
      "Le fichier {0} n’attend plus d’approbation.",
      "Il file {0} non è più in attesa di approvazione.",
      "文件 {0} 已不再等待批准。"}},
    {"dg_reason_long",
     {"ein Name darin ist länger als {0} Bytes, mehr fasst der Zielordner nicht",
      "a name in it is longer than {0} bytes, the most the target folder holds",
      "un nombre en ella tiene más de {0} bytes, el máximo que admite la carpeta de destino",
      "un nom qu’il contient dépasse {0} octets, le maximum que le dossier cible accepte",
      "un nome al suo interno supera i {0} byte, il massimo che la cartella di destinazione accetta",
      "其中有名称超过 {0} 字节，超出目标文件夹所能容纳的上限"}},
    {"dg_reason_nul",
     {"er enthält ein NUL-Zeichen, das kein Linux-Dateiname enthalten kann",
      "it contains a NUL character, which no Linux file name can hold",
      "contiene un carácter NUL, que ningún nombre de archivo de Linux puede contener",
      "il contient un caractère NUL, qu’aucun nom de fichier Linux ne peut contenir",
      "contiene un carattere NUL, che nessun nome di file Linux può contenere",
      "其中含有 NUL 字符，Linux 文件名不能包含它"}},
    {"dg_traversal",
     {"Sicherheitssperre: Der Pfad „{0}“ enthält „..“ und würde den Workspace verlassen.",
      "Security block: the path “{0}” contains “..” and would leave the workspace.",
      "Bloqueo de seguridad: la ruta «{0}» contiene «..» y saldría del workspace.",
      "Blocage de sécurité : le chemin « {0} » contient « .. » et sortirait de l’espace de travail.",
      "Blocco di sicurezza: il percorso « {0} » contiene « .. » e uscirebbe dallo spazio di lavoro.",
      "安全拦截：路径“{0}”包含“..”，会离开工作区。"}},
    {"dg_write_failed",
     {"Die Datei konnte nicht in den Workspace geschrieben werden: {0}",
      "The file could not be written to the workspace: {0}",
      "No se pudo escribir el archivo en el workspace: {0}",
      "Le fichier n’a pas pu être écrit dans l’espace de travail : {0}",
      "Impossibile scrivere il file nello spazio di lavoro: {0}",
      "无法把文件写入工作区：{0}"}},
};

// UTC with a fixed width, so that comparing two of these strings as text also compares their
// times; Staging::list sorts by that.
std::string now_rfc3339() {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // The fraction is padded to six digits: 42 microseconds past the second become ".000042Z".
  // Without the padding the text order would no longer follow the time.
  return fmt::format("{}.{:06}Z", buf, micros % 1000000);
}

std::string random_uuid() { return platform::uuid_v4(); }

// Splits without line ends, so "a\r\nb\n" gives "a" and "b", and a final line break adds no empty
// line. Texts that differ only in their line ends therefore show no changes. The results are views
// into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Without a further line break nl is npos, and substr then takes the whole rest.
    std::string_view line = text.substr(0, nl);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}


}  // namespace

// Finds the message by a linear search and fills its placeholders. A key that is not in the table
// comes back as it is, so a mistyped key shows up as its own name.
std::string guard_text(std::string_view key, std::initializer_list<std::string_view> values) {
  for (const Text& t : kTexts) {
    if (t.key == key)
      return util::error_text(key, i18n::fill(t.texts[static_cast<std::size_t>(i18n::current_language())], values));
  }
  return std::string(key);
}

json::OrderedJson staged_file_to_value(const StagedFile& file) { return json::to_value(file); }

// Expands each run of the script into one entry per line. Line numbers count from 1, and the side
// a line does not exist on has none: a deleted line carries only its old number, an inserted one
// only its new number.
std::vector<DiffLine> diff_lines(std::string_view old_text, std::string_view new_text) {
  std::vector<std::string_view> a = lines_of(old_text);
  std::vector<std::string_view> b = lines_of(new_text);
  std::vector<DiffLine> out;
  for (const diff::Run& run : diff::diff_lines(a, b)) {
    for (std::size_t k = 0; k < run.count; ++k) {
      // i is used only for equal and deleted lines and j only for equal and inserted ones; for the
      // other kinds the index may lie past the end of its list.
      std::size_t i = run.old_start + k;
      std::size_t j = run.new_start + k;
      if (run.op == diff::Op::equal)
        out.push_back({"equal", std::string(a[i]), i + 1, j + 1});
      else if (run.op == diff::Op::remove)
        out.push_back({"delete", std::string(a[i]), i + 1, std::nullopt});
      else
        out.push_back({"insert", std::string(b[j]), std::nullopt, j + 1});
    }
  }
  return out;
}

namespace {

// Linux holds every byte in a file name but the separator "/" and NUL, at most 255 of them.
constexpr std::size_t kLinuxNameMax = 255;

// Why `name` (one part of a path) cannot be a file name in a folder that holds names of at most
// `most` bytes, or nothing.
std::optional<std::string> name_problem(std::string_view name, std::size_t most) {
  if (name.find('\0') != std::string_view::npos) return guard_text("dg_reason_nul");
  // The length is counted in bytes, not characters: 85 characters of three bytes each are 255
  // bytes and fit, 86 are 258 and do not.
  if (name.size() > most) return guard_text("dg_reason_long", {std::to_string(most)});
  return std::nullopt;
}

// Bytes count as valid when the lossy conversion has nothing to change in them.
bool valid_utf8(const std::string& bytes) { return util::lossy_utf8(bytes) == bytes; }

using util::lower_ascii;

}  // namespace

// Turns a path into plain names joined by "/", or explains why it cannot. "a\.\b//c.txt" becomes
// "a/b/c.txt". The messages quote the input as it was given, not the cleaned form.
std::expected<std::string, std::string> sanitize_relative_path(std::string_view input) {
  std::string path(helpers::trim(input));
  // A backslash, a Windows separator, still separates: a path an agent wrote the Windows way keeps
  // its folders.
  std::replace(path.begin(), path.end(), '\\', '/');
  // Tested after the backslashes are replaced, so a path that starts with a backslash is refused
  // as absolute too.
  if (path.starts_with('/')) return std::unexpected(guard_text("dg_absolute", {input}));
  std::string out;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto sep = rest.find('/');
    std::string_view part = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    // Doubled or trailing separators and "." change nothing about the place, so they are dropped
    // rather than refused.
    if (part.empty() || part == ".") continue;
    // Refused wherever it stands, even in "a/../b", which would stay inside; no part has to be
    // resolved against the ones before it.
    if (part == "..") return std::unexpected(guard_text("dg_traversal", {input}));
    if (auto problem = name_problem(part, kLinuxNameMax))
      return std::unexpected(guard_text("dg_invalid_name", {input, *problem}));
    if (!out.empty()) out += '/';
    out += part;
  }
  // Reached for input such as "" or "./", where no name is left after the cleaning.
  if (out.empty()) return std::unexpected(guard_text("dg_empty_path"));
  return out;
}

// Gives the reason for a refusal, or nothing when the path is acceptable. The cleaned form is
// discarded here; a caller that needs it calls sanitize_relative_path itself.
std::optional<std::string> check_relative_path(std::string_view path) {
  auto checked = sanitize_relative_path(path);
  if (checked) return std::nullopt;
  return checked.error();
}

// Looks at the end of the whole name without regard to case, so "photo.png.EXE" matches and
// "setup.exe.txt" does not. A match does not block the file: it only keeps register_staged from
// exporting it without a decision.
bool never_auto_approved(std::string_view file_name) {
  // Every type that runs, installs, links or scripts something on a desktop: the fifteen classic
  // ones and the rest a double click can start.
  static constexpr std::string_view kEndings[] = {
      ".exe", ".bat", ".cmd", ".ps1", ".vbs", ".sh", ".elf", ".dll", ".so", ".bin", ".com", ".scr", ".msi", ".sys",
      ".reg", ".lnk", ".hta", ".js", ".jse", ".vbe", ".wsf", ".wsh", ".wsc", ".jar", ".cpl", ".url", ".desktop",
      ".psm1", ".psd1", ".ps1xml", ".msc", ".msp", ".mst", ".pif", ".scf", ".inf", ".ins", ".isp", ".gadget",
      ".application", ".appref-ms", ".appx", ".msix", ".appinstaller", ".ocx", ".drv", ".efi", ".xll", ".xlam",
      ".docm", ".xlsm", ".pptm", ".dotm", ".chm", ".settingcontent-ms", ".diagcab", ".library-ms", ".search-ms",
      ".iso", ".img", ".vhd", ".vhdx", ".run", ".appimage", ".command", ".bash", ".zsh", ".csh", ".ksh", ".fish",
      ".py", ".pyw", ".pyc", ".pl", ".rb", ".php", ".lua", ".tcl", ".deb", ".rpm", ".apk", ".dmg", ".pkg", ".out"};
  std::string lower = lower_ascii(file_name);
  return std::any_of(std::begin(kEndings), std::end(kEndings), [&](std::string_view e) { return lower.ends_with(e); });
}

// Returns the message for the first entry that hits, or nothing. `extension` must already be in
// lower case with its dot, as build_staged passes it, because only the name and the entries are
// lowered here.
std::optional<std::string> blacklist_match(std::string_view file_name, std::string_view extension,
                                           const std::vector<std::string>& blacklist) {
  std::string lower = lower_ascii(file_name);
  for (const std::string& raw : blacklist) {
    std::string entry = lower_ascii(raw);
    // An entry with a leading dot must equal the whole extension, while any other entry matches
    // the end of the name: "makefile" hits both "Makefile" and "old.makefile".
    bool hit = entry.starts_with('.') ? entry == extension : lower.ends_with(entry);
    if (hit) return guard_text("dg_blocked", {file_name});
  }
  return std::nullopt;
}

// The state behind a Staging. No method holds both locks at once, which rules out a deadlock
// between them; code that needs both should keep to that or fix one order.
struct Staging::Shared {
  mutable std::shared_mutex files_lock;
  std::vector<StagedFile> files;
  std::mutex decisions_lock;
  // A list of pairs rather than a map, because several promises can wait on the same id once a
  // file has been replaced.
  std::vector<std::pair<std::string, std::promise<bool>>> decisions;
};

Staging::Staging() : shared_(std::make_shared<Shared>()) {}

// Keeps at most one waiting file per relative path. The decision is optional: a file without one
// is listed all the same, but nobody is told how it ends.
void Staging::add(StagedFile file, std::optional<std::promise<bool>> decision) {
  // Copied now, because the file is moved into the list before the id is needed again.
  const std::string id = file.id;
  // A file staged again for the same place (written, then shared) replaces the one that waits:
  // the user decides once, on the newest content, and that decision answers both.
  std::optional<std::string> replaced;
  {
    std::unique_lock lock(shared_->files_lock);
    auto& files = shared_->files;
    auto same = std::find_if(files.begin(), files.end(),
                             [&](const StagedFile& f) { return f.relative_path == file.relative_path; });
    if (same != files.end()) {
      replaced = same->id;
      files.erase(same);
    }
    files.push_back(std::move(file));
  }
  // Promises of the replaced file move to the new id. If stage-1 waits with one promise and
  // stage-2 arrives for the same path, both promises end up under stage-2, and one call of decide
  // answers them together. Without the renaming the first caller would wait on an id that nobody
  // can approve any more.
  std::lock_guard lock(shared_->decisions_lock);
  if (replaced)
    for (auto& d : shared_->decisions)
      if (d.first == *replaced) d.first = id;
  if (decision) shared_->decisions.emplace_back(id, std::move(*decision));
}

// Newest first. The copies are taken under the lock and sorted after it is released, so that
// sorting does not hold up a writer.
std::vector<StagedFile> Staging::list() const {
  std::vector<StagedFile> copies;
  {
    std::shared_lock lock(shared_->files_lock);
    copies = shared_->files;
  }
  // Timestamps compare as text. Files with the same timestamp keep the order in which they were
  // added.
  std::stable_sort(copies.begin(), copies.end(),
                   [](const StagedFile& a, const StagedFile& b) { return a.timestamp > b.timestamp; });
  return copies;
}

namespace {
// Answers the promises for `id` and forgets them; with none waiting it does nothing. The erase is
// part of the rule, since setting a promise a second time throws.
void decide(Staging::Shared& shared, std::string_view id, bool approved) {
  std::lock_guard lock(shared.decisions_lock);
  // Every decision waiting on this file, a replaced one's included.
  for (auto it = shared.decisions.begin(); it != shared.decisions.end();) {
    if (it->first != id) {
      ++it;
      continue;
    }
    it->second.set_value(approved);
    it = shared.decisions.erase(it);
  }
}
}  // namespace

namespace {

// The refusal when the workspace's file system holds shorter names than the path's parts (a
// folder on a drive of another kind); what else it cannot hold its write reports.
std::optional<std::string> target_refuses(const fs::path& root, std::string_view relative) {
  // pathconf needs a path that exists, and the workspace may not have been created yet, so the
  // nearest existing folder above it is asked instead.
  fs::path probe = root;
  std::error_code ec;
  while (!probe.empty() && !fs::is_directory(probe, ec) && probe != probe.parent_path()) probe = probe.parent_path();
  // A result of -1 means either no fixed limit or a failed query; in both cases there is nothing
  // to compare with and the check is skipped.
  const long most = ::pathconf(probe.c_str(), _PC_NAME_MAX);
  if (most <= 0) return std::nullopt;
  for (std::string_view rest = relative; !rest.empty();) {
    const auto slash = rest.find('/');
    // This limit can be lower than the 255 bytes checked before: where it is 143, a name of 200
    // bytes passes sanitize_relative_path and is refused here.
    if (auto problem = name_problem(rest.substr(0, slash), static_cast<std::size_t>(most)))
      return guard_text("dg_invalid_name", {relative, *problem});
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return std::nullopt;
}

}  // namespace

// Writes a waiting file into the workspace. The list entry and the promises are touched only after
// the write has succeeded, so after any failure the file is still listed, its callers still wait,
// and the export can be tried again or the file rejected.
std::expected<ExportResult, std::string> Staging::export_staged(std::string_view id, const fs::path& workspace) {
  // A copy, so that the slow work on the disk runs without the lock.
  std::optional<StagedFile> entry;
  {
    std::shared_lock lock(shared_->files_lock);
    for (const StagedFile& f : shared_->files) {
      if (f.id == id) entry = f;
    }
  }
  if (!entry) return std::unexpected(guard_text("dg_not_found", {id}));
  // An approval does not lift a block: a blocked file can only leave the list through reject or by
  // being replaced.
  if (entry->is_blocked) return std::unexpected(entry->block_reason ? *entry->block_reason : guard_text("dg_blocked_file"));
  // Checked again because add takes any StagedFile, not only those whose path build_staged has
  // cleaned.
  if (auto refused = check_relative_path(entry->relative_path)) return std::unexpected(*refused);
  std::error_code ec;
  // Resolves links in the workspace path itself. Both later comparisons start from this root, and
  // a workspace reached through a link would otherwise not match the resolved target.
  fs::path root = fs::weakly_canonical(workspace, ec);
  if (ec) root = workspace;
  if (auto refused = target_refuses(root, entry->relative_path)) return std::unexpected(*refused);
  fs::path target = (root / entry->relative_path).lexically_normal();
  // Compares part by part, not as text: with the root /w/ws, the target /w/ws2/x shares the text
  // "/w/ws" but differs at the part "ws2" and is refused.
  auto [end, _] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  if (end != root.end()) return std::unexpected(guard_text("dg_escape"));
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(guard_text("dg_mkdir_failed", {ec.message()}));
  // A link placed at the target (or above it) must not carry the write out of the workspace.
  fs::path resolved = fs::weakly_canonical(target, ec);
  // If ws/out is a link to /other, the target ws/out/a resolves to /other/a, which no longer
  // begins with the root. A link that stays inside the workspace passes.
  auto [rend, __] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  if (ec || rend != root.end()) return std::unexpected(guard_text("dg_escape"));
  {
    // Written beside the target and renamed over it: an export cut short leaves the old file whole.
    const std::string& bytes = entry->raw ? *entry->raw : entry->new_content;
    // Uses the resolved path, so where the target is a link inside the workspace, the file it
    // points to is replaced and the link stays.
    if (auto written = util::write_atomic(resolved, bytes); !written)
      return std::unexpected(guard_text("dg_write_failed", {written.error()}));
  }
  {
    std::unique_lock lock(shared_->files_lock);
    std::erase_if(shared_->files, [&](const StagedFile& f) { return f.id == id; });
  }
  // Comes last, so that a caller woken by the promise finds the file in the workspace and no
  // longer in the list.
  decide(*shared_, id, true);
  return ExportResult{true, resolved.string(), guard_text("dg_exported", {entry->filename, resolved.string()})};
}

// Drops the file without touching the disk and answers its promises with false. The result says
// whether the file was still listed; the promises are answered either way.
bool Staging::reject(std::string_view id) {
  bool existed = false;
  {
    std::unique_lock lock(shared_->files_lock);
    existed = std::erase_if(shared_->files, [&](const StagedFile& f) { return f.id == id; }) > 0;
  }
  decide(*shared_, id, false);
  return existed;
}

// Gathers everything a reader needs for a decision, without writing to disk or adding to a
// Staging. Only an unusable path is an error: a blacklisted file is still built, marked as blocked
// and given its reason.
std::expected<StagedFile, std::string> build_staged(std::string_view path, std::string text,
                                                   const StageOptions& options) {
  auto safe = sanitize_relative_path(path);
  if (!safe) return std::unexpected(safe.error());
  StagedFile f;
  f.relative_path = *safe;
  auto slash = safe->rfind('/');
  f.filename = slash == std::string::npos ? *safe : safe->substr(slash + 1);
  if (f.filename.empty()) f.filename = "unnamed.txt";
  auto dot = f.filename.rfind('.');
  // The last dot counts, so "a.tar.GZ" has the extension ".gz". A dot at the very start marks a
  // hidden file, not an extension: ".bashrc" has none.
  f.extension = dot == std::string::npos || dot == 0 ? std::string() : lower_ascii(f.filename.substr(dot));
  if (auto reason = blacklist_match(f.filename, f.extension, options.blacklist)) {
    f.is_blocked = true;
    f.block_reason = std::move(reason);
  }
  fs::path target = options.workspace / f.relative_path;
  std::error_code ec;
  auto status = fs::symlink_status(target, ec);
  // A link counts as existing here, even one that points nowhere. A target whose status cannot be
  // read counts as new.
  f.is_new = ec || !fs::exists(status);
  // The link itself, never where it points: a planted link must not show another file's content.
  if (!f.is_new && fs::is_regular_file(status)) {
    std::ifstream in(target, std::ios::binary);
    std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An old file that is not valid UTF-8 leaves old_content empty; the diff then shows only
    // insertions although is_new is false.
    if (valid_utf8(old)) f.old_content = std::move(old);
  }
  f.diff_lines = diff_lines(f.old_content, text);
  for (const DiffLine& d : f.diff_lines) {
    if (d.tag == "insert") ++f.lines_added;
    if (d.tag == "delete") ++f.lines_removed;
  }
  f.size_bytes = text.size();
  f.id = "stage-" + random_uuid().substr(0, 8);
  f.timestamp = now_rfc3339();
  static constexpr std::string_view kDocuments[] = {".docx", ".pdf", ".png", ".jpg", ".zip"};
  // For these types the preview is a one-line description instead of the content.
  if (std::find(std::begin(kDocuments), std::end(kDocuments), f.extension) != std::end(kDocuments)) {
    f.preview_snippet = fmt::format("[Binary/Document payload for {} ({}) - {} bytes]", f.filename, f.extension,
                                    f.size_bytes);
  } else {
    std::vector<std::string_view> lines = lines_of(text);
    // The preview stops after 20 lines; the full text stays in new_content and diff_lines.
    if (lines.size() > 20) lines.resize(20);
    for (std::size_t i = 0; i < lines.size(); ++i) f.preview_snippet += (i ? "\n" : "") + std::string(lines[i]);
  }
  // Moved last: the diff, the size and the preview all read `text`, and the preview's lines are
  // views into it.
  f.new_content = std::move(text);
  return f;
}

// Adds the file and exports it at once when automatic approval is on, the file is not blocked and
// its type is not one of those that need a decision. The returned copy shows the file as it was
// staged, without its raw bytes, and does not tell whether an export followed.
StagedFile register_staged(Staging& staging, StagedFile file, const StageOptions& options) {
  StagedFile shown = file;
  shown.raw.reset();
  bool automatic = options.auto_approve && !file.is_blocked && !never_auto_approved(file.filename);
  // Needed for the export below, after the file itself has been moved away.
  std::string id = file.id;
  staging.add(std::move(file));
  // The outcome of an automatic export is not reported: a failed one leaves the file listed.
  if (automatic) (void)staging.export_staged(id, options.workspace);
  return shown;
}

// An error here means the path was refused. A blocked file is a success with is_blocked set, so
// callers have to look at that field.
std::expected<StagedFile, std::string> stage_text(Staging& staging, std::string_view path, std::string text,
                                                 const StageOptions& options) {
  auto built = build_staged(path, std::move(text), options);
  if (!built) return std::unexpected(built.error());
  return register_staged(staging, std::move(*built), options);
}

// Stages bytes of unknown kind: as text with a diff where possible, otherwise as a binary file
// that carries its bytes in `raw`.
std::expected<StagedFile, std::string> stage_files(Staging& staging, std::string_view path, std::string bytes,
                                                  const StageOptions& options) {
  constexpr std::size_t kTextLimit = 2'097'152;
  // Text means at most 2 MiB (the limit itself included), no NUL byte and valid UTF-8. The size is
  // tested first, so larger input is not scanned at all.
  if (bytes.size() <= kTextLimit && bytes.find('\0') == std::string::npos && valid_utf8(bytes))
    return stage_text(staging, path, std::move(bytes), options);
  // Built with an empty text only to get the path, the blacklist result and is_new. Against an
  // existing file of ten lines that also yields ten deleted lines, which is why the diff and its
  // counts are cleared below.
  auto built = build_staged(path, std::string(), options);
  if (!built) return std::unexpected(built.error());
  built->is_binary = true;
  // Replaces the 0 taken from the empty text, and must be read before the bytes are moved into
  // `raw`.
  built->size_bytes = bytes.size();
  built->preview_snippet.clear();
  built->old_content.clear();
  built->diff_lines.clear();
  built->lines_added = built->lines_removed = 0;
  // export_staged writes these bytes in place of new_content, which is empty for a binary file.
  built->raw = std::move(bytes);
  return register_staged(staging, std::move(*built), options);
}

}  // namespace velk::diff_guard
