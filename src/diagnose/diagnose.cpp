/*
 * Collects status values and log tails as named texts in memory, then packs them into a ZIP.
 * report builds the list and redacts each content as its last step, so file_list, zip_archive and
 * save expect entries that are already cleaned. save builds the whole archive before it touches
 * the target file. Failures in packing and saving come back as error texts, while an unreadable
 * log is just left out of the report.
 */
#include "diagnose/diagnose.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "json/json.hpp"
#include "util/output_decode.hpp"
#include "util/redact.hpp"

namespace velk::diagnose {
namespace fs = std::filesystem;

std::optional<std::string> read_tail(const fs::path& path, std::uint64_t n) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The whole file is read and the front then cut off, so memory use follows the file size, not n.
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::nullopt;
  if (bytes.size() > n) bytes.erase(0, bytes.size() - static_cast<std::size_t>(n));
  // The cut is made at a byte, so it can split a character; the decoding replaces the broken rest
  // and keeps the JSON and text consumers on valid UTF-8.
  return util::lossy_utf8(bytes);
}

std::string local_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  long offset = tm.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken first and the offset made positive, or both parts would print with a minus.
  // For -12600 s: sign '-', 12600 / 3600 = 3, 1800 / 60 = 30, so "-03:30".
  if (offset < 0) offset = -offset;
  return fmt::format("{}{}{:02}:{:02}", date, sign, offset / 3600, (offset % 3600) / 60);
}

std::vector<DiagnosisFile> report(const ReportInputs& in, bool with_tasks) {
  std::vector<DiagnosisFile> files;
  // A plain json object keeps its keys sorted by byte value, at every depth.
  nlohmann::json system = nlohmann::json::object();
  system["agent"] = {{"busy", in.agent_busy}, {"status", in.agent_status}};
  system["app"] = in.app;
  system["arch"] = "x86_64";
  system["created"] = local_timestamp();
  system["desktop"] = in.desktop;
  system["hardware"] = in.hardware;
  system["local_ai"] = in.local_ai;
  system["os"] = "Linux";
  system["runtime"] = in.runtime;
  system["sandbox"] = in.sandbox;
  files.push_back({"system.json", json::dump_pretty(system)});
  // Anything but an object, such as an unset null value, is written as an empty object, so the
  // file is present in each report.
  files.push_back({"settings.json", json::dump_pretty(in.settings.is_object() ? in.settings : nlohmann::json::object())});
  for (const char* name : {"velk.log", "velk.old.log", "panic.log"}) {
    if (auto tail = read_tail(in.logs_dir / name, kLogTail)) files.push_back({fmt::format("logs/{}", name), *tail});
  }
  if (with_tasks) {
    if (auto tail = read_tail(in.data_dir / "route_judge.jsonl", kTaskTail)) {
      files.push_back({"route_judge.jsonl", *tail});
    }
  }
  // One pass over the finished list covers the JSON files as well as the logs. A new file must be
  // pushed before this loop to be redacted.
  for (auto& f : files) f.content = util::redact_user(f.content);
  return files;
}

std::vector<std::string> file_list(const std::vector<DiagnosisFile>& files) {
  std::vector<std::string> out;
  // Adding 1023 rounds up: 1025 bytes give 2048 / 1024 = 2, while an empty file stays at 0.
  for (const auto& f : files) out.push_back(fmt::format("{} ({} KB)", f.name, (f.content.size() + 1023) / 1024));
  return out;
}

std::expected<std::string, std::string> zip_archive(const std::vector<DiagnosisFile>& files) {
  // Declared before the archive handle, and so destroyed after it: freeing an archive that is
  // still open may write through the callback into this string.
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  auto failed = [&]() { return std::unexpected(std::string(archive_error_string(a.get()) ? archive_error_string(a.get()) : "zip error")); };
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK || archive_write_zip_set_compression_store(a.get()) != ARCHIVE_OK) {
    return failed();
  }
  auto write_cb = [](archive*, void* data, const void* buf, size_t len) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buf), len);
    return static_cast<la_ssize_t>(len);
  };
  if (archive_write_open(a.get(), &out, nullptr, write_cb, nullptr) != ARCHIVE_OK) return failed();
  const std::time_t now = std::time(nullptr);
  for (const auto& f : files) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), f.name.c_str());
    // The size goes into the entry's header, so it must be set before the header is written.
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(f.content.size()));
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_mtime(e.get(), now, 0);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return failed();
    if (!f.content.empty() && archive_write_data(a.get(), f.content.data(), f.content.size()) < 0) return failed();
  }
  // Closing writes the ZIP's central directory; out is not a complete archive before this.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return failed();
  return out;
}

std::expected<void, std::string> save(const fs::path& path, const std::vector<DiagnosisFile>& files) {
  // Packed first, so a packing error leaves an existing file at the path unchanged.
  auto zip = zip_archive(files);
  if (!zip) return std::unexpected(zip.error());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  out.write(zip->data(), static_cast<std::streamsize>(zip->size()));
  // Flushed here so that a late write error, such as a full disk, shows in the check below and not
  // unnoticed in the destructor.
  out.flush();
  if (!out) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  return {};
}

}  // namespace velk::diagnose
