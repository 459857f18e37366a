/*
 * Reads catalogue entries from JSON, picks the model to prepare next and looks for debug logging
 * in the local server's logs. The choice filters the catalogue by the shared hosting rule, then
 * makes two passes over what is left: outdated installed models first, new ones second. Both
 * passes use the same name matching and disk test. The log check takes the paths from log_paths,
 * reads the start of each file and judges only the part from the last server start on.
 */
#include "mesh/setup/setup.hpp"

#include <algorithm>
#include <array>
#include <fstream>

#include "ollama/api.hpp"
#include "mesh/setup/hostable.hpp"

namespace velk::mesh {
namespace {

// An absent or null field leaves the default in place and counts as success; false means a value
// of the wrong type, on which the caller rejects the whole entry.
template <class T>
bool read_optional(const json::Json& object, const char* key, T& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->template get<std::string>();
  } else {
    // The library keeps signed and unsigned integers apart, so a signed value that is not negative
    // is accepted too. -1 and 7.5 both fail.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->template get<std::int64_t>() >= 0)) return false;
    out = it->template get<std::uint64_t>();
  }
  return true;
}

}  // namespace

std::optional<MeshCatalogEntry> model_entry_from_value(const json::Json& value) {
  if (!value.is_object()) return std::nullopt;
  MeshCatalogEntry entry;
  auto id = value.find("id");
  if (id == value.end() || !id->is_string()) return std::nullopt;
  entry.id = id->get<std::string>();
  if (!read_optional(value, "digest", entry.digest) || !read_optional(value, "size", entry.size) ||
      !read_optional(value, "min_vram_mb", entry.min_vram_mb) || !read_optional(value, "min_ram_mb", entry.min_ram_mb))
    return std::nullopt;
  if (auto s = value.find("strength"); s != value.end()) {
    if (s->is_number_unsigned()) {
      // Cut while still 64 bits wide: narrowing first would turn 4,294,967,296 into 0. Unlike the
      // fields above, a strength of the wrong type does not reject the entry but leaves 0.
      entry.strength = static_cast<std::uint32_t>(std::min<std::uint64_t>(s->get<std::uint64_t>(), 10));
    } else if (s->is_number_integer() && s->get<std::int64_t>() >= 0) {
      entry.strength = static_cast<std::uint32_t>(std::min<std::int64_t>(s->get<std::int64_t>(), 10));
    }
  }
  entry.parts = sharded::parts_list(value);
  return entry;
}

}  // namespace velk::mesh

namespace velk::mesh::setup {
namespace {

bool installed_matches(const InstalledModel& model, const MeshCatalogEntry& entry) {
  // A model joined from parts is installed under the name part_name gives it, so the catalogue id
  // alone would miss it.
  return ollama::same_model(model.name, entry.id) || ollama::same_model(model.name, sharded::part_name(entry.id));
}

bool fits_disk(const MeshCatalogEntry& entry, const std::optional<std::uint64_t>& free) {
  if (!free) return true;
  // Parts and the joined copy inside the local server both need their room.
  unsigned __int128 need = static_cast<unsigned __int128>(entry.size) * (entry.parts.empty() ? 1 : 2) + kDiskReserve;
  // An entry of 40 GiB needs 60 GiB free, or 100 GiB when it comes in parts. The sum is 128 bits
  // wide so that doubling a huge listed size cannot wrap to a small need.
  return static_cast<unsigned __int128>(*free) >= need;
}

// The shared hosting rule reads the entry's figures and its parts' files.
bool hostable(const MeshCatalogEntry& entry, const ChoiceInputs& in) {
  return is_hostable(entry, {in.vram_mb, in.ram_mb}, in.wanted, in.leave_out);
}

}  // namespace

std::optional<MeshCatalogEntry> choose_model(const ChoiceInputs& in) {
  // Pointers into in.catalogue, in its order; an entry is copied only when it is returned.
  std::vector<const MeshCatalogEntry*> candidates;
  for (const auto& entry : in.catalogue)
    if (hostable(entry, in)) candidates.push_back(&entry);
  // An installed copy that differs from the listed digest is replaced before anything new.
  for (const auto* entry : candidates) {
    if (entry->digest.empty()) continue;
    auto match = std::find_if(in.installed.begin(), in.installed.end(),
                              [&](const InstalledModel& m) { return installed_matches(m, *entry); });
    if (match == in.installed.end()) continue;
    // An empty installed digest proves no difference, so it never triggers a replacement. An
    // outdated model that does not fit on the disk is passed over and the search goes on.
    if (!match->digest.empty() && match->digest != entry->digest && fits_disk(*entry, in.free_disk)) return *entry;
  }
  if (in.updates_only) return std::nullopt;
  std::vector<const MeshCatalogEntry*> fresh;
  for (const auto* entry : candidates) {
    bool present = std::any_of(in.installed.begin(), in.installed.end(),
                               [&](const InstalledModel& m) { return installed_matches(m, *entry); });
    if (!present && fits_disk(*entry, in.free_disk)) fresh.push_back(entry);
  }
  // The stable sort leaves entries of equal strength and size in catalogue order, so the same
  // inputs give the same choice.
  std::stable_sort(fresh.begin(), fresh.end(), [](const MeshCatalogEntry* a, const MeshCatalogEntry* b) {
    if (a->strength != b->strength) return a->strength > b->strength;
    return a->size < b->size;
  });
  if (fresh.empty()) return std::nullopt;
  return *fresh.front();
}

std::vector<std::filesystem::path> log_paths(const platform::EnvLookup& env) {
  std::vector<std::filesystem::path> paths;
  auto profile = platform::profile_dir(env);
  auto local_data = platform::data_home(env);
  // A relative folder would be looked up under the working directory, so it is left out.
  if (!local_data.empty() && local_data.is_absolute()) paths.push_back(local_data / "Ollama" / "server.log");
  if (!profile.empty()) paths.push_back(profile / ".ollama" / "logs" / "server.log");
  return paths;
}

bool log_shows_debug(std::string_view log) {
  static constexpr std::string_view kMarker = "msg=\"server config\"";
  // The search runs from the end, so debug lines from before the last start do not count. Without
  // the marker the log is not judged at all.
  auto at = log.rfind(kMarker);
  if (at == std::string_view::npos) return false;
  std::string_view section = log.substr(at);
  std::string_view line = section.substr(0, section.find('\n'));
  // With Windows line ends, a value that closes the line would otherwise read as "info\r" and
  // match no entry in the list below.
  if (line.ends_with('\r')) line.remove_suffix(1);
  static constexpr std::string_view kKey = "OLLAMA_DEBUG:";
  if (auto key = line.find(kKey); key != std::string_view::npos) {
    std::string_view rest = line.substr(key + kKey.size());
    std::string value(rest.substr(0, rest.find_first_of(" ]")));
    for (auto& c : value)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static constexpr std::array<std::string_view, 5> kOff = {"0", "info", "warn", "false", "error"};
    // Any value outside the list counts as debug, such as "1" or "debug"; an empty one does not.
    // An off value does not settle the matter, as the lines that follow are still searched for
    // debug levels.
    if (!value.empty() && std::find(kOff.begin(), kOff.end(), value) == kOff.end()) return true;
  }
  return section.find("level=DEBUG") != std::string_view::npos || section.find("level=TRACE") != std::string_view::npos;
}

bool logs_show_debug(const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string text(kLogReadLimit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets the end and fail flags but not bad, so it is still used;
    // gcount then gives the bytes really read.
    if (in.bad()) continue;
    text.resize(static_cast<std::size_t>(in.gcount()));
    // Invalid UTF-8 needs no repair: the markers are ASCII and a byte search finds them either way.
    if (log_shows_debug(text)) return true;
  }
  return false;
}

}  // namespace velk::mesh::setup
