#pragma once
// What the host keeps ready for the mesh: the catalogue entry as the host reads it, the choice of
// the next catalogue model to prepare, and the check that the local model server's log shows no
// debug logging (which would write buyers' prompts to disk).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "mesh/sharded/sharded.hpp"
#include "platform/known_folders.hpp"

namespace velk::mesh {

// One entry of the cloud's mesh model catalogue.
struct MeshCatalogEntry {
  std::string id;
  std::string digest;  // "sha256:<hex>" as the local server lists it; may be empty
  std::uint64_t size = 0;
  std::uint64_t min_vram_mb = 0;
  std::uint64_t min_ram_mb = 0;
  std::uint32_t strength = 0;  // 0 to 10
  std::vector<sharded::Part> parts;
};

// None when the value is no object or a field has the wrong type; "strength" reads as a
// non-negative whole number cut to 10, anything else as 0; "parts" as sharded::parts_list.
std::optional<MeshCatalogEntry> model_entry_from_value(const json::Json& value);

}  // namespace velk::mesh

namespace velk::mesh::setup {

inline constexpr std::uint64_t kDiskReserve = 21'474'836'480;  // 20 GiB
inline constexpr std::size_t kLogReadLimit = 524'288;          // 512 KiB of each log

struct InstalledModel {
  std::string name;
  std::string digest;  // empty when the local server gave none that reads
};

struct ChoiceInputs {
  std::vector<MeshCatalogEntry> catalogue;   // in catalogue order
  std::vector<std::string> wanted;           // the setting mesh_models; empty = all that fit
  std::vector<InstalledModel> installed;
  std::vector<std::string> leave_out;        // references whose preparation failed lately
  bool updates_only = false;                 // only replace outdated installed models
  std::optional<std::uint64_t> free_disk;    // bytes; none when unknown
  std::uint64_t vram_mb = 0;
  std::uint64_t ram_mb = 0;
};

// The catalogue model to prepare next (an outdated installed one first, else the strongest new
// one, smallest first among equals), or none. Entries without digest and parts are never chosen:
// nothing could tell whether the installed copy is the listed one.
std::optional<MeshCatalogEntry> choose_model(const ChoiceInputs& in);

// The local server's log files that may exist: <local app data>/Ollama/server.log, then
// <profile>/.ollama/logs/server.log (each only when its folder is known).
std::vector<std::filesystem::path> log_paths(const platform::EnvLookup& env = platform::process_env());
// Whether the log shows debug logging since the server's last start.
bool log_shows_debug(std::string_view log);
// log_shows_debug over the first 512 KiB of every readable file; unreadable ones are skipped.
bool logs_show_debug(const std::vector<std::filesystem::path>& paths);

}  // namespace velk::mesh::setup
