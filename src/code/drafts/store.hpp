#pragma once
// The code view's unsaved edits, kept by the program so that a quit, a crash or a power cut does
// not lose them: one file in the data folder ("drafts/code.json", readable by the user only),
// replaced whole on every change. The drafts are the user's own text of files in the sandbox; they
// stay on this computer (no sync root holds the folder) and go once the file is saved or the edit
// thrown away.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::code::drafts {

// An edit of one file of a project folder: the text as the user left it and the file's text it
// began from.
struct Draft {
  std::string folder;
  std::string path;
  std::string text;
  std::string base;
};

template <class V>
void fields(V& v, Draft& d) {
  v("folder", d.folder);
  v("path", d.path);
  v("text", d.text);
  v("base", d.base);
}

// The file's record.
struct DraftFile {
  std::uint32_t version = 1;
  std::vector<Draft> drafts;
};

template <class V>
void fields(V& v, DraftFile& f) {
  v("version", f.version);
  v("drafts", f.drafts);
}

// Bounds of what one window may keep: a draft's text and its base each, and all drafts together.
inline constexpr std::size_t kMaxDraftBytes = 4u << 20;
inline constexpr std::size_t kMaxStoreBytes = 64u << 20;
inline constexpr std::size_t kMaxNameBytes = 4096;

// Whether an edit holds something its file does not.
inline bool is_unsaved(const Draft& d) { return d.text != d.base; }

class DraftStore {
 public:
  explicit DraftStore(std::filesystem::path file);

  // Every draft, by folder and path. A file that does not read is set aside once as
  // "code.json.damaged" (kept, never overwritten by a later one) and the store starts empty.
  std::vector<Draft> list();
  // The drafts that hold unsaved changes.
  std::vector<Draft> unsaved();
  // Keeps one draft (replacing the one of the same folder and path), on disk before it answers.
  // Errors: "missing parameter 'folder'" / 'path', "bad draft name", "draft_too_large", or the
  // write's own text (the store then holds what the disk holds).
  std::expected<void, std::string> put(Draft draft);
  // Forgets the draft of one file; nothing to forget is no error.
  std::expected<void, std::string> drop(std::string_view folder, std::string_view path);

  const std::filesystem::path& file() const { return file_; }

 private:
  void load_locked();
  std::expected<void, std::string> save_locked(const std::vector<Draft>& next);

  std::filesystem::path file_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::vector<Draft> drafts_;
};

// The folder of the program's own drafts in the data folder.
std::filesystem::path drafts_folder();
// The program's store (drafts_folder()/"code.json").
DraftStore& default_store();

}  // namespace velk::code::drafts
