/*
 * Answers file downloads from an in-memory map and can spoil the next one on request. The
 * constructor registers one GET handler for the whole path space; the other methods only change
 * the shared data under its lock, so a test may call them while the server runs. Damage and cuts
 * are used up by the first request that finds them, while served files and the range switch stay.
 */
#include "testkit/file_hub_stub.hpp"

#include <charconv>

namespace velk::testkit {

FileHubStub::FileHubStub() {
  auto data = data_;
  on_prefix("GET", "/", [data](const RecordedRequest& req) {
    std::lock_guard lock(data->lock);
    auto file = data->files.find(req.path);
    if (file == data->files.end()) return text_reply("Entry not found", 404);
    std::string bytes = file->second;
    // The damaged copy replaces the file before the range is read, so a resumed download gets the
    // rest of the damaged bytes.
    if (auto damaged = data->damaged.find(req.path); damaged != data->damaged.end()) {
      bytes = damaged->second;
      data->damaged.erase(damaged);
    }
    Reply reply;
    reply.content_type = "application/octet-stream";
    // Sent chunked: the HTTP library would otherwise cut a fixed body to the Range once more.
    reply.chunked = true;
    std::string range = req.header("range");
    std::size_t from = 0;
    if (!range.empty() && !data->ignore_range) {
      if (!range.starts_with("bytes=") || !range.ends_with("-")) return text_reply("bad range", 416);
      // Drops the six characters of "bytes=" and the final dash: "bytes=42-" has 9 characters,
      // leaving the 2 of "42".
      std::string_view number(range.data() + 6, range.size() - 7);
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), from);
      if (ec != std::errc() || end != number.data() + number.size() || from > bytes.size())
        return text_reply("bad range", 416);
      reply.status = 206;
      reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                      std::to_string(bytes.size() - 1) + "/" +
                                                      std::to_string(bytes.size()));
    }
    std::string body = bytes.substr(from);
    // The cut counts from the start of the answer, not of the file: with 10 bytes, a range from 4
    // and a cut of 3, bytes 4 to 6 go out.
    if (auto cut = data->cuts.find(req.path); cut != data->cuts.end()) {
      body.resize(std::min(body.size(), cut->second));
      data->cuts.erase(cut);
      reply.cut = true;
    }
    reply.chunks = {std::move(body)};
    return reply;
  });
}

void FileHubStub::serve(std::string path, std::string bytes) {
  std::lock_guard lock(data_->lock);
  data_->files[std::move(path)] = std::move(bytes);
}

void FileHubStub::cut_next(std::string path, std::size_t bytes) {
  std::lock_guard lock(data_->lock);
  data_->cuts[std::move(path)] = bytes;
}

void FileHubStub::damage_next(std::string path, std::string bytes) {
  std::lock_guard lock(data_->lock);
  data_->damaged[std::move(path)] = std::move(bytes);
}

void FileHubStub::ignore_range(bool ignore) {
  std::lock_guard lock(data_->lock);
  data_->ignore_range = ignore;
}

}  // namespace velk::testkit
