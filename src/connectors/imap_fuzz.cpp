// Fuzz entry for the IMAP response reader: any bytes from a server end in a response or an error
// text, and the FETCH reader copes with whatever the response holds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "connectors/imap.hpp"

namespace {

class Bytes final : public velk::connectors::ByteStream {
 public:
  explicit Bytes(std::string data) : data_(std::move(data)) {}
  std::expected<std::size_t, velk::connectors::StreamError> read_some(char* out, std::size_t size,
                                                                      velk::connectors::Deadline) override {
    std::size_t n = std::min(size, data_.size() - at_);
    std::memcpy(out, data_.data() + at_, n);
    at_ += n;
    return n;
  }
  std::expected<std::size_t, velk::connectors::StreamError> write_some(const char*, std::size_t size,
                                                                       velk::connectors::Deadline) override {
    return size;
  }

 private:
  std::string data_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velk::connectors::ImapConnection c;
  c.stream = std::make_unique<Bytes>(std::string(reinterpret_cast<const char*>(data), size));
  auto response = velk::connectors::imap_command(c, "UID FETCH 1:* (UID FLAGS BODY.PEEK[])");
  if (response) {
    if (response->literals.size() > size) __builtin_trap();
    for (const auto& s : velk::connectors::parse_fetch_summaries(*response)) (void)s;
  }
  return 0;
}
