// Two running programs on the compute mesh: a photo of about 2 MB, sent as a JPEG through the
// buyer's local API, reaches the host's model and is answered. Written again as PNG it would be
// several times larger than a host takes from one buyer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stb_image_write.h>

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "process/mesh/local_api_client.hpp"
#include "process/mesh/mesh_pair_fixture.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// A JPEG of noise (which compresses little, as a photo's detail does) of at least `at_least`
// bytes: the side grows until it is.
std::string noise_jpeg(std::size_t at_least) {
  std::uint32_t state = 12345;
  for (int side = 400;; side += 20) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * side * 3);
    for (auto& p : pixels) {
      state = state * 1664525u + 1013904223u;
      p = static_cast<std::uint8_t>(state >> 24);
    }
    std::string out;
    const auto append = [](void* context, void* data, int size) {
      static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
    };
    if (!stbi_write_jpg_to_func(append, &out, side, side, 3, pixels.data(), 90)) return {};
    if (out.size() >= at_least) return out;
  }
}

class MeshPicture : public testing::MeshPairProgram {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MeshPairProgram::SetUp());
    // The model sees pictures, on the host and in the buyer's list.
    stub_.serve_mesh_host(nlohmann::json::array(
        {{{"id", kModel}, {"digest", "sha256:" + kDigest}, {"context", 4096}, {"vision", true}}}));
    stub_.with_mesh([&](auto& a) { a.prices["models"][0]["vision"] = true; });
    ollama_.on("POST", "/api/chat", [this](const testkit::RecordedRequest& request) {
      const json body = request.json();
      std::size_t pictures = 0;
      for (const auto& m : body["messages"])
        if (m.contains("images")) pictures += m["images"].size();
      pictures_seen_ += pictures;
      return testkit::OllamaStub::ndjson_reply({line(pictures ? "A picture of noise" : "No picture"), last_line(10, 3)});
    });
  }
  std::atomic<std::size_t> pictures_seen_{0};
};

// The photo counts as one picture, not as its base64 text, on the host's estimate and in the
// buyer's reservation alike.
TEST_F(MeshPicture, ATwoMegabyteJpegThroughTheLocalApiIsAnsweredByTheHostsModel) {
  const std::string jpeg = noise_jpeg(2'000'000);
  ASSERT_GE(jpeg.size(), 2'000'000u);
  pid_t host_pid = -1;
  auto host = launch("host", &host_pid);
  ASSERT_TRUE(host);
  ASSERT_TRUE(start_host(*host)) << log_of("host");
  const int api_port = testkit::free_port();
  env_.push_back("VELK_LOCAL_API_PORT=" + std::to_string(api_port));
  pid_t buyer_pid = -1;
  auto buyer = launch("buyer", &buyer_pid);
  ASSERT_TRUE(buyer);
  ASSERT_TRUE(start_buyer(*buyer, {{"local_api", true}, {"model_source", "shared"}})) << log_of("buyer");
  const std::string token = invoke(*buyer, "get_local_api_token");

  const json messages = json::array(
      {{{"role", "user"},
        {"content",
         json::array({{{"type", "text"}, {"text", "What is in this picture?"}},
                      {{"type", "image_url"},
                       {"image_url", {{"url", "data:image/jpeg;base64," + base64(jpeg)}}}}})}}});
  auto body = testing::api_stream(api_port, token, messages);
  std::cout << "[picture] a JPEG of " << jpeg.size() << " bytes: " << (body ? "answered" : body.error()) << "\n";
  ASSERT_TRUE(body.has_value()) << body.error() << log_of("buyer") << log_of("host");
  EXPECT_EQ(testing::streamed_text(*body), "A picture of noise") << *body;
  EXPECT_EQ(pictures_seen_.load(), 1u);
}

}  // namespace
}  // namespace velk::app
