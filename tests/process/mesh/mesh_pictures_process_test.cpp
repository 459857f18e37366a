// Pictures for a model of the shared network in the running program, whose offer says it sees
// them though its name does not ("llama3"): the camera picture of a spoken turn reaches the host,
// a 12-megapixel photo sent through the local API reaches it within the bounds, and a request
// larger than the hosts take is answered 413 with their limit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stb_image.h>

#include <chrono>
#include <cstdint>
#include <iostream>

#include "net/http_client.hpp"
#include "process/mesh/mesh_program_fixture.hpp"
#include "testkit/photo.hpp"
#include "testkit/raw_connection.hpp"
#include "util/base64.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

// Runs the built program as a buyer against stubs and checks what the host stub received. SetUp
// has the cloud stub price this model, with vision on and host_ as its one provider. start() then
// launches the program and fills in the port and token that ask() needs, so it must come first.
// The tests finish by reading the requests host_ recorded.
const std::string kSeeing = "llama3";

struct Size {
  int width = 0, height = 0;
};
// Reads the dimensions from the picture's header without decoding its pixels. A picture that
// cannot be read fails the test, but the caller carries on.
Size size_of(const std::string& picture) {
  Size s;
  int channels = 0;
  EXPECT_TRUE(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(picture.data()), static_cast<int>(picture.size()),
                                    &s.width, &s.height, &channels));
  return s;
}

class MeshPictures : public testing::MeshBuyerProgram {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-mesh-pictures", true));
    serve_priced_model(kSeeing, true);
    use_stub_cloud();
  }

  // The buyer with its local API on, once the model choice lists the mesh's model.
  std::optional<Page> start() {
    api_port_ = testkit::free_port();
    // Must be set before start_buyer(), which hands env_ to the program as it spawns it.
    env_.push_back("VELK_LOCAL_API_PORT=" + std::to_string(api_port_));
    auto page = start_buyer();
    if (!page) return page;
    invoke(*page, "set_settings", {{"patch", {{"local_api", true}}}});
    token_ = invoke(*page, "get_local_api_token");
    // The turn and the API requests name this model, so a start whose model choice never lists it
    // counts as failed and gives no page.
    if (!wait_until([&] { return invoke(*page, "chat_models").dump().find("3:mesh:" + kSeeing) != std::string::npos; }))
      return std::nullopt;
    return page;
  }

  // One chat completion by the mesh's model through the local API, once it listens.
  net::Response ask(const json& content) {
    net::Request request = net::json_post(
        "http://127.0.0.1:" + std::to_string(api_port_) + "/v1/chat/completions",
        {{"model", "mesh:" + kSeeing}, {"messages", json::array({{{"role", "user"}, {"content", content}}})}});
    request.headers.push_back({"Authorization", "Bearer " + token_});
    request.headers.push_back({"Host", "localhost:" + std::to_string(api_port_)});
    net::Limits limits;
    limits.total = std::chrono::seconds(120);
    net::Response answer;
    // Only a failed fetch is tried again. Any HTTP answer ends the wait, so a 413 comes back to
    // the caller like a 200.
    EXPECT_TRUE(wait_until([&] {
      auto r = net::fetch(request, limits);
      if (!r) return false;  // not listening yet
      answer = std::move(*r);
      return true;
    }));
    return answer;
  }

  int api_port_ = 0;
  std::string token_;
};

TEST_F(MeshPictures, TheCameraPictureOfASpokenTurnReachesAHostWhoseModelSeesPictures) {
  auto page = start();
  ASSERT_TRUE(page);
  const std::string picture = util::base64_encode(testkit::photo_jpeg(64, 48, 80));
  invoke(*page, "set_chat_choice", {{"model", "3:mesh:" + kSeeing}, {"effort", "medium"}});
  // The picture is handed over before the turn starts, because start_agent_task takes no picture
  // itself.
  EXPECT_TRUE(invoke(*page, "set_talk_image", {{"image", "data:image/jpeg;base64," + picture}}).is_null());
  invoke(*page, "start_agent_task",
         {{"prompt", "[velk:talk]\n\nwhat do you see"}, {"chat", "c-camera"}, {"history", json::array()}});
  json state;
  ASSERT_TRUE(wait_until(
      [&] {
        state = invoke(*page, "get_agent_state");
        // A failed turn ends the wait too, so the check below prints its state at once instead of
        // after 90 seconds.
        return state["status"] == "completed" || state["status"] == "failed";
      },
      90s, 50ms));
  EXPECT_EQ(state["status"], "completed") << state.dump();
  const auto requests = host_.requests();
  ASSERT_FALSE(requests.empty());
  ASSERT_EQ(requests[0].pictures.size(), 1u) << "the picture was dropped";
  // The base64 text must match exactly, so a small picture may not be re-encoded on the way.
  // Comparing inside EXPECT_TRUE keeps that text out of a failure message.
  EXPECT_TRUE(requests[0].pictures[0] == picture);
}

TEST_F(MeshPictures, ATwelveMegapixelPhotoThroughTheLocalApiReachesTheHostWithinTheBounds) {
  const std::string photo = testkit::photo_jpeg(4000, 3000, 95);
  // Guards the premise: a photo of 3 MiB or less could pass without showing that large ones are
  // shrunk.
  ASSERT_GT(photo.size(), 3u << 20) << "larger than a host takes as it is";
  auto page = start();
  ASSERT_TRUE(page);
  const auto asked = std::chrono::steady_clock::now();
  const net::Response answer =
      ask(json::array({{{"type", "text"}, {"text", "What is in this photo?"}},
                       {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64," + util::base64_encode(photo)}}}}}));
  std::cout << "[pictures] a photo of 4000 x 3000 pixels and " << photo.size() << " bytes answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
            << " ms\n";
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto requests = host_.requests();
  ASSERT_FALSE(requests.empty());
  ASSERT_EQ(requests[0].pictures.size(), 1u);
  auto sent = util::base64_decode(requests[0].pictures[0]);
  ASSERT_TRUE(sent);
  // The bound of 1,048,576 bytes is checked on the decoded picture, as its base64 text is about a
  // third longer.
  EXPECT_LE(sent->size(), 1u << 20);
  const Size s = size_of(*sent);
  std::cout << "[pictures] the host got " << s.width << " x " << s.height << " pixels in " << sent->size() << " bytes\n";
  EXPECT_LE(s.width, 2048);
  EXPECT_GE(s.width, 1024) << "made no smaller than it needs";
  // The 4:3 shape must survive the scaling: a width of 2048 requires a height of 1536. The integer
  // division rounds down.
  EXPECT_EQ(s.height, s.width * 3 / 4) << s.width << " x " << s.height;
}

// The hosts' limit in the answer is written as the interface language writes numbers.
TEST_F(MeshPictures, ARequestLargerThanTheHostsTakeIsAnswered413WithTheirLimit) {
  // 66,048 bytes are exactly 64.5 KB, a fraction that makes the decimal separator show in the
  // message. It is set before start() so that the program sees the offer with this limit.
  stub_.with_mesh([&](auto& a) { a.providers[kSeeing][0]["request_bytes"] = 64 * 1024 + 512; });
  auto page = start();
  ASSERT_TRUE(page);
  struct Case {
    const char* language;
    const char* limit;
  };
  const Case cases[] = {{"en", "at most 64.5 KB"}, {"de", "höchstens 64,5 KB"}, {"fr", "64,5 KB"}, {"zh", "64.5 KB"}};
  for (const auto& c : cases) {
    invoke(*page, "set_settings", {{"patch", {{"language", c.language}}}});
    // The text alone has 102,400 bytes, well over the limit, and holds no picture that could be
    // shrunk to fit.
    const net::Response answer = ask(std::string(100 * 1024, 'x'));
    EXPECT_EQ(answer.status, 413) << answer.body;
    // With exceptions off, a body that is not JSON fails the next check, which prints it, instead
    // of throwing.
    const json error = json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(error.is_object()) << answer.body;
    EXPECT_EQ(error["error"]["code"], "REQUEST_TOO_LARGE");
    const std::string message = error["error"]["message"];
    EXPECT_NE(message.find(c.limit), std::string::npos) << c.language << ": " << message;
  }
  // None of the four requests may have reached the host: the refusal comes before anything is sent
  // to it.
  EXPECT_TRUE(host_.requests().empty());
}

}  // namespace
}  // namespace velk::app
