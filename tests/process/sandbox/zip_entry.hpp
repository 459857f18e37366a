#pragma once
// Reading one entry of a ZIP archive the program wrote (a diagnostics bundle). Test code only.
#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <string>

namespace velk::app::testing {

// The entry `name` of a ZIP archive; empty when it has none.
inline std::string zip_entry(const std::string& bytes, const std::string& name) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  archive_read_open_memory(a, bytes.data(), bytes.size());
  archive_entry* e;
  std::string content;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    if (name == archive_entry_pathname(e)) {
      content.resize(static_cast<std::size_t>(archive_entry_size(e)));
      archive_read_data(a, content.data(), content.size());
    }
  }
  archive_read_free(a);
  return content;
}

}  // namespace velk::app::testing
