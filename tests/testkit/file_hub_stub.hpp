#pragma once
// A file download host on loopback, as a model hub serves repository files: GET of a path answers
// its bytes, a "Range: bytes=N-" request answers 206 with the rest from N. A test can make the next
// download of a file break off after some bytes, send other bytes once (a damaged copy), or make
// the host ignore ranges (200 with the whole file).
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "testkit/stub_server.hpp"

namespace velk::testkit {

class FileHubStub : public StubServer {
 public:
  FileHubStub();
  void serve(std::string path, std::string bytes);
  // The next GET of `path` sends only the first `bytes` bytes of its answer and drops the connection.
  void cut_next(std::string path, std::size_t bytes);
  // The next GET of `path` answers these bytes in place of the file (as a whole file).
  void damage_next(std::string path, std::string bytes);
  void ignore_range(bool ignore);
  std::vector<RecordedRequest> gets(std::string_view path) const { return requests_to(path); }

 private:
  struct Data {
    std::mutex lock;
    std::map<std::string, std::string> files;
    std::map<std::string, std::size_t> cuts;
    std::map<std::string, std::string> damaged;
    bool ignore_range = false;
  };
  std::shared_ptr<Data> data_ = std::make_shared<Data>();
};

}  // namespace velk::testkit
