// The mark each synced root keeps in the cloud: an ordinary file of the root, ".velk-root", holding
// a random id, written once by the first run that finds none. A cloud that lists no files of a
// root tells by it whether a person emptied the root (the mark this computer synced with is still
// there: the deletions are carried out here too) or the cloud lost the root's files (the mark is
// gone or another: nothing here is deleted, the files go up again).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tuple>

#include "json/json.hpp"
#include "shared/digest.hpp"
#include "sync/engine_run.hpp"
#include "sync/parts.hpp"
#include "sync/tar.hpp"
#include "util/atomic_write.hpp"

namespace velk::sync::detail {
namespace {

constexpr std::int64_t kSameMarkMoment = 3600;

std::filesystem::path mark_file(const std::filesystem::path& base_dir, std::string_view root_name) {
  return base_dir / (base_key(root_name) + ".root.json");
}

std::string mark_text(std::string_view id, std::string_view found) {
  return nlohmann::json{{"id", id}, {"found", found}}.dump();
}

// A mark's id and what its writer found; an empty id for a text that is no mark.
std::pair<std::string, std::string> read_mark_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object() || !value->contains("id") || !(*value)["id"].is_string()) return {};
  return {(*value)["id"].get<std::string>(), value->value("found", std::string())};
}

}  // namespace

std::optional<RootMark> load_root_mark(const std::filesystem::path& base_dir, std::string_view root_name) {
  std::ifstream in(mark_file(base_dir, root_name), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto value = json::parse(text.str());
  if (!value || !value->is_object()) return std::nullopt;
  RootMark m;
  m.id = value->value("id", std::string());
  m.size = value->value("size", std::uint64_t{0});
  m.mtime = value->value("mtime", std::int64_t{0});
  m.found = value->value("found", std::string());
  if (m.id.empty()) return std::nullopt;
  return m;
}

void save_root_mark(const std::filesystem::path& base_dir, std::string_view root_name, const RootMark& mark) {
  std::error_code ec;
  std::filesystem::create_directories(base_dir, ec);
  nlohmann::ordered_json out = {{"id", mark.id}, {"size", mark.size}, {"mtime", mark.mtime}};
  if (!mark.found.empty()) out["found"] = mark.found;
  (void)util::write_atomic(mark_file(base_dir, root_name), out.dump());
}

std::string listing_digest(const Listing& listing) {
  std::string text;
  for (const auto& [path, e] : listing.files) text += path + '\0' + std::to_string(e.size) + '\0' + std::to_string(e.mtime) + '\n';
  for (const auto& prefix : listing.held) text += "held\0" + prefix + '\n';
  return shared::sha256_hex(text);
}

std::expected<bool, Error> Run::judge_root_mark(const std::optional<Entry>& listed) {
  known_mark_ = load_root_mark(base_dir_, root_.name);
  const bool listed_nothing = cloud_listing_.files.empty() && cloud_listing_.held.empty();
  // An empty listing names no files: every cloud that lost a root's files lists it so.
  found_ = listed_nothing ? std::string() : listing_digest(cloud_listing_);
  // Without a mark on record (a base from before the marks, or none) an empty cloud is taken for
  // one that lost the files: bringing back a deletion is the lesser harm than deleting here.
  const bool unknown_and_empty = !known_mark_ && listed_nothing && !base_.empty();
  if (!listed) {
    put_mark_ = true;
    // The mark this computer synced with is gone: so are the files it stood for.
    return unknown_and_empty || (known_mark_ && !base_.empty());
  }
  // The same entry as on record is the same mark, unless the run would take a file for deleted
  // there: then its id is read, as two marks made within one second look alike.
  const bool would_delete = std::any_of(base_.begin(), base_.end(), [&](const auto& item) {
    return !cloud_listing_.files.contains(item.first) && !under(cloud_listing_.held, item.first);
  });
  if (known_mark_ && known_mark_->size == listed->size && known_mark_->mtime == listed->mtime && !would_delete) {
    mark_now_ = known_mark_;
    return false;
  }
  auto tar = cloud_.download({std::string(kRootMark)});
  if (!tar) return std::unexpected(tar.error());
  std::string id, found;
  if (auto files = read_tar_files(*tar); files)
    if (auto it = files->find(std::string(kRootMark)); it != files->end()) std::tie(id, found) = read_mark_text(it->second);
  if (id.empty()) {
    // Not a mark this program can read: one of its own takes its place.
    put_mark_ = true;
    return unknown_and_empty || (known_mark_ && !base_.empty());
  }
  mark_now_ = RootMark{id, listed->size, listed->mtime, found};
  if (!known_mark_) return unknown_and_empty;
  // Two computers that found no mark at the same moment each wrote one, and the cloud kept the
  // other's: its writer found the very files this computer found when it wrote its own, so it
  // stands for the same cloud. Whoever marks a cloud that lost the files finds it otherwise (empty,
  // or holding only what was sent since); two marks made on an empty root cannot be told from that
  // and count as another cloud, as before.
  // (Within an hour of each other by their writers' clocks: files put back later exactly as they
  // were then, and marked again, are no such moment.)
  const bool same_moment = std::abs(known_mark_->mtime - listed->mtime) <= kSameMarkMoment;
  if (known_mark_->id != id && !known_mark_->found.empty() && known_mark_->found == found && same_moment) return false;
  // Another mark than the one synced with: the cloud's files were lost and put there again since,
  // or made anew; what the base knows says nothing of them.
  return known_mark_->id != id && !base_.empty();
}

void Run::put_root_mark() {
  if (!put_mark_) return;
  const std::string id = new_part_tag() + new_part_tag();
  // The mark names the listing this run found without one, which another computer that marked
  // the root in the same moment found too.
  const std::string text = mark_text(id, found_);
  const std::int64_t mtime = now_seconds();
  // A mark that does not go up now is tried again by the next run; the run's own work stands.
  if (auto sent = cloud_.send("POST", cloud_.url("upload"), single_file_tar(kRootMark, text, mtime), "application/x-tar", true);
      sent)
    mark_now_ = RootMark{id, text.size(), mtime, found_};
}

void Run::record_root_mark() {
  if (mark_now_ && (!known_mark_ || known_mark_->id != mark_now_->id || known_mark_->size != mark_now_->size ||
                    known_mark_->mtime != mark_now_->mtime))
    save_root_mark(base_dir_, root_.name, *mark_now_);
}

}  // namespace velk::sync::detail
