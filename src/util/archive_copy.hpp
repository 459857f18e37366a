#pragma once
// Pieces shared by everything here that copies tar entries with libarchive (the unpacker and the
// sandbox root's layer extraction).
#include <optional>
#include <string>
#include <string_view>

struct archive;

namespace velk::util {

// libarchive's last complaint on `a`, or `fallback` when it has none.
std::string archive_error(archive* a, std::string_view fallback);

// Why copying an entry's data failed: on the reading side ("broken archive") or the writing side.
struct EntryCopyFailure {
  bool writing = false;
  std::string text;
};

// Copies the data of the entry `reader` stands on into the entry whose header `writer` has just
// written, and finishes that entry.
std::optional<EntryCopyFailure> copy_entry_data(archive* reader, archive* writer);

}  // namespace velk::util
