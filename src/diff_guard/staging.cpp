#include "diff_guard/staging.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "diff/myers.hpp"
#include "i18n/i18n.hpp"
#include "util/error_text.hpp"

namespace velk::diff_guard {
namespace fs = std::filesystem;

namespace {

struct Text {
  std::string_view key;
  std::array<std::string_view, 6> texts;  // de, en, es, fr, it, zh
};

constexpr Text kTexts[] = {
    {"dg_absolute",
     {"Sicherheitssperre: Der absolute Pfad „{0}“ ist nicht erlaubt – nur relative Pfade im Arbeitsbereich.",
      "Security block: the absolute path “{0}” is not allowed – only relative paths inside the workspace.",
      "Bloqueo de seguridad: la ruta absoluta «{0}» no está permitida; solo rutas relativas dentro del espacio de "
      "trabajo.",
      "Blocage de sécurité : le chemin absolu « {0} » n’est pas autorisé – seuls les chemins relatifs dans "
      "l’espace de travail le sont.",
      "Blocco di sicurezza: il percorso assoluto «{0}» non è consentito – solo percorsi relativi nell’area di lavoro.",
      "安全拦截：不允许绝对路径“{0}”——只允许工作区内的相对路径。"}},
    {"dg_blocked_file",
     {"Gesperrte Datei.", "Blocked file.", "Archivo bloqueado.", "Fichier bloqué.", "File bloccato.", "文件已被拦截。"}},
    {"dg_empty_path",
     {"Der Zielpfad darf nicht leer sein.", "The target path must not be empty.",
      "La ruta de destino no puede estar vacía.", "Le chemin cible ne doit pas être vide.",
      "Il percorso di destinazione non può essere vuoto.", "目标路径不能为空。"}},
    {"dg_escape",
     {"Sicherheitssperre: Der Zielpfad liegt außerhalb des VELK-Arbeitsbereichs.",
      "Security block: the target path is outside the VELK workspace.",
      "Bloqueo de seguridad: la ruta de destino está fuera del espacio de trabajo de VELK.",
      "Blocage de sécurité : le chemin cible est en dehors de l’espace de travail VELK.",
      "Blocco di sicurezza: il percorso di destinazione è fuori dall’area di lavoro di VELK.",
      "安全拦截：目标路径位于 VELK 工作区之外。"}},
    {"dg_exported",
     {"„{0}“ wurde geprüft und nach {1} kopiert.", "“{0}” was reviewed and copied to {1}.",
      "«{0}» se revisó y se copió en {1}.", "« {0} » a été vérifié et copié vers {1}.",
      "«{0}» è stato verificato e copiato in {1}.", "“{0}”已审核并复制到 {1}。"}},
    {"dg_invalid_name",
     {"Sicherheitssperre: „{0}“ ist kein gültiger Dateiname.", "Security block: “{0}” is not a valid file name.",
      "Bloqueo de seguridad: «{0}» no es un nombre de archivo válido.",
      "Blocage de sécurité : « {0} » n’est pas un nom de fichier valide.",
      "Blocco di sicurezza: «{0}» non è un nome di file valido.", "安全拦截：“{0}”不是有效的文件名。"}},
    {"dg_mkdir_failed",
     {"Der Zielordner konnte nicht angelegt werden: {0}", "The target folder could not be created: {0}",
      "No se pudo crear la carpeta de destino: {0}", "Le dossier cible n’a pas pu être créé : {0}",
      "Impossibile creare la cartella di destinazione: {0}", "无法创建目标文件夹：{0}"}},
    {"dg_not_found",
     {"Die Datei {0} wartet nicht mehr auf Freigabe.", "The file {0} is no longer waiting for approval.",
      "El archivo {0} ya no espera aprobación.", "Le fichier {0} n’attend plus d’approbation.",
      "Il file {0} non è più in attesa di approvazione.", "文件 {0} 已不再等待批准。"}},
    {"dg_traversal",
     {"Sicherheitssperre: Der Pfad „{0}“ enthält „..“ und würde den Arbeitsbereich verlassen.",
      "Security block: the path “{0}” contains “..” and would leave the workspace.",
      "Bloqueo de seguridad: la ruta «{0}» contiene «..» y saldría del espacio de trabajo.",
      "Blocage de sécurité : le chemin « {0} » contient « .. » et quitterait l’espace de travail.",
      "Blocco di sicurezza: il percorso «{0}» contiene «..» e uscirebbe dall’area di lavoro.",
      "安全拦截：路径“{0}”包含“..”，会离开工作区。"}},
    {"dg_write_failed",
     {"Die Datei konnte nicht in den Arbeitsbereich geschrieben werden: {0}",
      "The file could not be written to the workspace: {0}",
      "No se pudo escribir el archivo en el espacio de trabajo: {0}",
      "Le fichier n’a pas pu être écrit dans l’espace de travail : {0}",
      "Impossibile scrivere il file nell’area di lavoro: {0}", "无法将文件写入工作区：{0}"}},
};

std::string now_rfc3339() {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:06}Z", buf, micros % 1000000);
}

std::string random_uuid() {
  unsigned char b[16] = {};
  if (RAND_bytes(b, sizeof b) != 1) {
    auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(t >> ((i % 8) * 8)) ^ static_cast<unsigned char>(i * 37);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool is_device_name(std::string_view part) {
  std::string upper;
  for (char c : part.substr(0, part.find('.'))) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "COM4",
                                                  "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                                  "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  return std::find(std::begin(kDevices), std::end(kDevices), upper) != std::end(kDevices);
}

}  // namespace

std::string guard_text(std::string_view key, std::initializer_list<std::string_view> values) {
  for (const Text& t : kTexts) {
    if (t.key == key)
      return util::error_text(key, i18n::fill(t.texts[static_cast<std::size_t>(i18n::current_language())], values));
  }
  return std::string(key);
}

json::OrderedJson staged_file_to_value(const StagedFile& file) { return json::to_value(file); }

std::vector<DiffLine> diff_lines(std::string_view old_text, std::string_view new_text) {
  std::vector<std::string_view> a = lines_of(old_text);
  std::vector<std::string_view> b = lines_of(new_text);
  std::vector<DiffLine> out;
  for (const diff::Run& run : diff::diff_lines(a, b)) {
    for (std::size_t k = 0; k < run.count; ++k) {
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

std::optional<std::string> check_relative_path(std::string_view path) {
  if (path.empty()) return guard_text("dg_empty_path");
  if (path.starts_with('/') || path.starts_with('\\') || (path.size() > 1 && path[1] == ':'))
    return guard_text("dg_absolute", {path});
  std::string_view rest = path;
  while (true) {
    auto sep = rest.find_first_of("/\\");
    std::string_view part = rest.substr(0, sep);
    if (part == "..") return guard_text("dg_traversal", {path});
    bool bad = part.empty() || part.ends_with('.') || part.ends_with(' ') || is_device_name(part) ||
               part.find_first_of("<>:\"|?*") != std::string_view::npos ||
               std::any_of(part.begin(), part.end(), [](char c) { return static_cast<unsigned char>(c) < 32; });
    if (bad) return guard_text("dg_invalid_name", {path});
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return std::nullopt;
}

struct Staging::Shared {
  mutable std::shared_mutex files_lock;
  std::vector<StagedFile> files;
  std::mutex decisions_lock;
  std::vector<std::pair<std::string, std::promise<bool>>> decisions;
};

Staging::Staging() : shared_(std::make_shared<Shared>()) {}

void Staging::add(StagedFile file, std::optional<std::promise<bool>> decision) {
  if (decision) {
    std::lock_guard lock(shared_->decisions_lock);
    shared_->decisions.emplace_back(file.id, std::move(*decision));
  }
  std::unique_lock lock(shared_->files_lock);
  shared_->files.push_back(std::move(file));
}

std::vector<StagedFile> Staging::list() const {
  std::vector<StagedFile> copies;
  {
    std::shared_lock lock(shared_->files_lock);
    copies = shared_->files;
  }
  std::stable_sort(copies.begin(), copies.end(),
                   [](const StagedFile& a, const StagedFile& b) { return a.timestamp > b.timestamp; });
  return copies;
}

namespace {
void decide(Staging::Shared& shared, std::string_view id, bool approved) {
  std::lock_guard lock(shared.decisions_lock);
  auto it = std::find_if(shared.decisions.begin(), shared.decisions.end(), [&](auto& d) { return d.first == id; });
  if (it == shared.decisions.end()) return;
  it->second.set_value(approved);
  shared.decisions.erase(it);
}
}  // namespace

std::expected<ExportResult, std::string> Staging::export_staged(std::string_view id, const fs::path& workspace) {
  std::optional<StagedFile> entry;
  {
    std::shared_lock lock(shared_->files_lock);
    for (const StagedFile& f : shared_->files) {
      if (f.id == id) entry = f;
    }
  }
  if (!entry) return std::unexpected(guard_text("dg_not_found", {id}));
  if (entry->is_blocked) return std::unexpected(entry->block_reason ? *entry->block_reason : guard_text("dg_blocked_file"));
  if (auto refused = check_relative_path(entry->relative_path)) return std::unexpected(*refused);
  std::error_code ec;
  fs::path root = fs::weakly_canonical(workspace, ec);
  if (ec) root = workspace;
  fs::path target = (root / entry->relative_path).lexically_normal();
  auto [end, _] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  if (end != root.end()) return std::unexpected(guard_text("dg_escape"));
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(guard_text("dg_mkdir_failed", {ec.message()}));
  // A link placed at the target (or above it) must not carry the write out of the workspace.
  fs::path resolved = fs::weakly_canonical(target, ec);
  auto [rend, __] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  if (ec || rend != root.end()) return std::unexpected(guard_text("dg_escape"));
  {
    std::ofstream out(resolved, std::ios::binary | std::ios::trunc);
    const std::string& bytes = entry->raw ? *entry->raw : entry->new_content;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return std::unexpected(guard_text("dg_write_failed", {std::error_code(errno, std::generic_category()).message()}));
  }
  {
    std::unique_lock lock(shared_->files_lock);
    std::erase_if(shared_->files, [&](const StagedFile& f) { return f.id == id; });
  }
  decide(*shared_, id, true);
  return ExportResult{true, resolved.string(), guard_text("dg_exported", {entry->filename, resolved.string()})};
}

bool Staging::reject(std::string_view id) {
  bool existed = false;
  {
    std::unique_lock lock(shared_->files_lock);
    existed = std::erase_if(shared_->files, [&](const StagedFile& f) { return f.id == id; }) > 0;
  }
  decide(*shared_, id, false);
  return existed;
}

StagedFile stage_bytes(Staging& staging, std::string_view file_name, std::string bytes, const fs::path& workspace,
                       const std::vector<std::string>& blocked) {
  StagedFile f;
  f.id = "stage-" + random_uuid();
  f.filename = fs::path(std::string(file_name)).filename().string();
  f.relative_path = std::string(file_name);
  auto dot = f.filename.rfind('.');
  f.extension = dot == std::string::npos ? std::string() : f.filename.substr(dot + 1);
  f.size_bytes = bytes.size();
  f.timestamp = now_rfc3339();
  std::error_code ec;
  f.is_new = !fs::exists(workspace / f.relative_path, ec);
  std::string dotted = "." + f.extension;
  for (char& c : dotted) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (!f.extension.empty() && std::find(blocked.begin(), blocked.end(), dotted) != blocked.end()) {
    f.is_blocked = true;
    f.block_reason = guard_text("dg_blocked_file");
  }
  f.is_binary = true;
  StagedFile shown = f;
  f.raw = std::move(bytes);
  staging.add(std::move(f));
  return shown;
}

}  // namespace velk::diff_guard
