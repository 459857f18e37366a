#pragma once
// The cloud's sync service as one run talks to it: every request with the token and the epoch
// header, every answer checked; the manifest; and a big file read in parts, each part checked
// against the version the run planned with before it is handed on.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "sync/plan.hpp"

namespace velk::sync {

struct Remote;

// How reading a big file's parts ended.
struct PartsEnd {
  enum class Kind {
    complete,  // every part of the version asked for was handed on
    changed,   // the cloud lists another version (or none) now; the last part was not handed on
    missing,   // the cloud answered 404 for a part
    stopped,   // the sink asked to stop
  };
  Kind kind = Kind::complete;
  std::optional<Entry> now;  // changed: the cloud's entry now, none when the file is gone
};
// Takes one part: its offset, its bytes and whether the file may be run; false stops the reading.
using PartSink = std::function<bool(std::uint64_t offset, std::string_view bytes, bool executable)>;

class Cloud {
 public:
  Cloud(const Remote& remote, std::string_view root);

  std::string url(std::string_view op) const;
  std::string part_url(std::string_view path, std::uint64_t offset) const;
  // The answer whatever its status; only the transport fails.
  std::expected<net::Response, std::string> fetch(std::string method, std::string address, std::string body = {},
                                                  std::string content_type = {}, bool transfer = false) const;
  // The same with the answer checked: a refusal or another status is an error (check_epoch's text).
  std::expected<net::Response, std::string> send(std::string method, std::string address, std::string body = {},
                                                 std::string content_type = {}, bool transfer = false) const;
  // A tar of those files.
  std::expected<std::string, std::string> download(const std::vector<std::string>& paths) const;
  // An unreadable listing fails with "manifest: " and the reader's text.
  std::expected<CloudListing, std::string> manifest() const;
  // Reads the cloud's file from offset 0 in parts of at most 32 MiB while it stays the version
  // `want`: after each part the manifest says whether it still is, and only then is the part handed
  // on. Errors: the transport's, a refusal, "<path>: unvollständig" for an empty part before the
  // end, the manifest's.
  std::expected<PartsEnd, std::string> read_parts(const std::string& path, const Entry& want, const PartSink& sink) const;

 private:
  const Remote& remote_;
  std::string root_;  // encoded for the query
};

}  // namespace velk::sync
