#include "sync/local_side.hpp"

#include <sys/stat.h>

#include "sync/chunks.hpp"
#include "sync/scan.hpp"

namespace velk::sync {
namespace {

std::string text_of(const IoError& e) { return e.message; }

class FolderSide final : public LocalSide {
 public:
  explicit FolderSide(SyncRoot root) : root_(std::move(root)) {}

  std::string where() const override { return root_.root.string(); }

  std::expected<LocalScan, std::string> scan() override {
    auto scan = scan_folder(root_);
    if (!scan) return std::unexpected(text_of(scan.error()));
    return LocalScan{std::move(scan->listing), scan->root_missing, std::move(scan->leftovers)};
  }

  std::expected<Packed, std::string> pack(const std::vector<std::string>& paths) override {
    auto packed = pack_tar(root_, paths);
    if (!packed) return std::unexpected(text_of(packed.error()));
    return std::move(*packed);
  }

  std::expected<std::vector<std::string>, std::string> unpack(std::string_view archive) override {
    auto applied = apply_tar(root_, archive);
    if (!applied) return std::unexpected(text_of(applied.error()));
    return std::move(*applied);
  }

  std::expected<void, std::string> write_chunk(std::string_view path, std::uint64_t offset, std::uint64_t total,
                                               std::int64_t mtime, bool executable, std::string_view bytes) override {
    auto wrote = sync::write_chunk(root_, path, offset, total, mtime, executable, bytes);
    if (!wrote) return std::unexpected(text_of(wrote.error()));
    return {};
  }

  std::expected<LocalChunk, std::string> read_chunk(std::string_view path, std::uint64_t offset) override {
    auto chunk = sync::read_chunk(root_, path, offset, kMaxReadChunk);
    if (!chunk) return std::unexpected(text_of(chunk.error()));
    return LocalChunk{std::move(*chunk), is_executable(root_, path)};
  }

  std::expected<void, std::string> remove(const std::vector<std::string>& paths) override {
    auto removed = remove_files(root_, paths);
    if (!removed) return std::unexpected(text_of(removed.error()));
    return {};
  }

  FileMap current(const std::vector<std::string>& paths) override {
    FileMap out;
    for (const auto& path : paths) {
      auto normal = check_rel_path(path);
      if (!normal) continue;
      auto file = open_for_read(root_, *normal);
      struct stat st{};
      if (!file || ::fstat(file->get(), &st) != 0) continue;
      out[path] = Entry{static_cast<std::uint64_t>(st.st_size), mtime_seconds(st.st_mtim)};
    }
    return out;
  }

  bool set_mtime(std::string_view path, std::int64_t mtime) override {
    auto normal = check_rel_path(path);
    if (!normal) return false;
    auto split = split_rel_path(*normal);
    if (!split) return false;
    auto dir = resolve_dir(root_, split->first, false);
    if (!dir) return false;
    auto file = open_in_dir(*dir, split->second, OpenMode::write_existing);
    return file && sync::set_mtime(*file, mtime).has_value();
  }

 private:
  SyncRoot root_;
};

}  // namespace

std::unique_ptr<LocalSide> folder_side(const SyncRoot& root) { return std::make_unique<FolderSide>(root); }

}  // namespace velk::sync
