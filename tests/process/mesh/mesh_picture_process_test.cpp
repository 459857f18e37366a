// Two running programs on the compute mesh: a photo of about 2 MB, sent as a JPEG through the
// buyer's local API, reaches the host's model and is answered. Written again as PNG it would be
// several times larger than a host takes from one buyer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stb_image_write.h>

#include <atomic>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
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
    sees(true, true);
    ollama_.on("POST", "/api/chat", [this](const testkit::RecordedRequest& request) {
      const json body = request.json();
      std::size_t pictures = 0;
      for (const auto& m : body["messages"])
        if (m.contains("images")) pictures += m["images"].size();
      pictures_seen_ += pictures;
      ++asked_;
      {
        std::lock_guard lock(asked_lock_);
        last_ask_ = body;
      }
      return testkit::OllamaStub::ndjson_reply({line(pictures ? "A picture of noise" : "No picture"), last_line(10, 3)});
    });
  }

  // Whether the host's model sees pictures, and whether the cloud's list says so to buyers.
  void sees(bool on_host, bool in_list) {
    stub_.serve_mesh_host(nlohmann::json::array(
        {{{"id", kModel}, {"digest", "sha256:" + kDigest}, {"context", 4096}, {"vision", on_host}}}));
    stub_.with_mesh([&](auto& a) { a.prices["models"][0]["vision"] = in_list; });
  }

  // The host sharing, and the buyer with its local API on; the buyer's page.
  std::optional<Page> start_pair() {
    pid_t host_pid = -1;
    auto host = launch("host", &host_pid);
    if (!host || !start_host(*host)) return std::nullopt;
    api_port_ = testkit::free_port();
    env_.push_back("VELK_LOCAL_API_PORT=" + std::to_string(api_port_));
    pid_t buyer_pid = -1;
    auto buyer = launch("buyer", &buyer_pid);
    if (!buyer || !start_buyer(*buyer, {{"local_api", true}, {"model_source", "shared"}})) return std::nullopt;
    token_ = invoke(*buyer, "get_local_api_token");
    return buyer;
  }

  // One chat completion through the buyer's local API, answered whole: of the mesh's model, or
  // of the automatic route with `model` empty.
  net::Response ask(const json& content, const std::string& model = "mesh:" + kModel) {
    json body = {{"messages", json::array({{{"role", "user"}, {"content", content}}})}};
    if (!model.empty()) body["model"] = model;
    const net::Request request = testing::api_request(api_port_, token_, body);
    net::Response answer;
    EXPECT_TRUE(wait_until([&] {
      auto r = net::fetch(request, testing::api_limits());
      if (!r) return false;  // not listening yet
      answer = std::move(*r);
      return true;
    }));
    return answer;
  }

  static json picture_content(const std::string& jpeg) {
    return json::array({{{"type", "text"}, {"text", "What is in this picture?"}},
                        {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64," + base64(jpeg)}}}}});
  }

  std::string error_message(const net::Response& answer) {
    const json body = json::parse(answer.body, nullptr, false);
    if (!body.is_object() || !body.contains("error")) return "";
    return body["error"].value("message", "");
  }

  std::atomic<std::size_t> pictures_seen_{0};
  std::atomic<std::size_t> asked_{0};
  std::mutex asked_lock_;
  json last_ask_;
  int api_port_ = 0;
  std::string token_;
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
  int api_port = 0;
  pid_t buyer_pid = -1;
  auto buyer = start_buyer_with_api(api_port, &buyer_pid);
  ASSERT_TRUE(buyer) << log_of("buyer");
  const std::string& token = buyer->second;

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

// A host whose model does not see pictures, though the cloud's list says it does: it refuses the
// request with its cause rather than answering without the picture the buyer paid for.
TEST_F(MeshPicture, AHostWhoseModelDoesNotSeePicturesRefusesThePictureWithItsCause) {
  sees(false, true);
  auto buyer = start_pair();
  ASSERT_TRUE(buyer) << log_of("buyer") << log_of("host");
  const net::Response answer = ask(picture_content(noise_jpeg(20'000)));
  std::cout << "[picture] a host that does not see: HTTP " << answer.status << " " << answer.body << "\n";
  // The client's to mend, not a 502 it would send again.
  EXPECT_EQ(answer.status, 422) << answer.body;
  EXPECT_NE(error_message(answer).find("llama3 in the shared network does not see pictures"), std::string::npos)
      << answer.body;
  EXPECT_EQ(asked_.load(), 0u) << "the host's model was not asked";
}

// A model the cloud lists as not seeing pictures: said before anything is reserved.
TEST_F(MeshPicture, APictureForAModelListedAsNotSeeingIsRefusedBeforeAnyReservation) {
  sees(false, false);
  auto buyer = start_pair();
  ASSERT_TRUE(buyer) << log_of("buyer") << log_of("host");
  const net::Response answer = ask(picture_content(noise_jpeg(20'000)));
  std::cout << "[picture] a model listed as not seeing: HTTP " << answer.status << " " << answer.body << "\n";
  EXPECT_EQ(answer.status, 422) << answer.body;
  EXPECT_NE(error_message(answer).find("llama3 in the shared network does not see pictures"), std::string::npos)
      << answer.body;
  EXPECT_TRUE(stub_.requests_to("/api/mesh/reserve").empty());
  EXPECT_EQ(asked_.load(), 0u);
}

// The automatic route with a picture where no shared model sees pictures: the picture is the
// named cause, not the choice of routes, with a status clients do not retry.
TEST_F(MeshPicture, AnAutomaticCallWithAPictureNoSharedModelSeesNamesThePicture) {
  sees(false, false);
  auto buyer = start_pair();
  ASSERT_TRUE(buyer) << log_of("buyer") << log_of("host");
  const net::Response answer = ask(picture_content(noise_jpeg(20'000)), "");
  std::cout << "[picture] automatic, no model sees: HTTP " << answer.status << " " << answer.body << "\n";
  EXPECT_EQ(answer.status, 422) << answer.body;
  EXPECT_EQ(error_message(answer), "No model in the shared network sees pictures right now. Send the request without the picture.")
      << answer.body;
  EXPECT_TRUE(stub_.requests_to("/api/mesh/reserve").empty());
  EXPECT_EQ(asked_.load(), 0u);
  // The same call without the picture is answered by the shared model.
  const net::Response plain = ask("Hello", "");
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(asked_.load(), 1u);
}

// A camera picture whose header reads but whose data breaks off, for a shared model that sees
// pictures: the turn ends with the picture named as its cause, in the user's language, and
// nothing is reserved or asked.
TEST_F(MeshPicture, ASpokenTurnsCorruptJpegEndsWithAClearErrorBeforeAnyReservation) {
  auto buyer = start_pair();
  ASSERT_TRUE(buyer) << log_of("buyer") << log_of("host");
  invoke(*buyer, "set_chat_choice", {{"model", "3:mesh:" + kModel}, {"effort", "medium"}});
  const std::string jpeg = noise_jpeg(20'000);
  struct Case {
    const char* language;
    const char* answer;
  };
  const Case cases[] = {
      {"en", "A picture of the request does not open. Send it as a PNG or JPEG file that opens."},
      {"de", "Ein Bild der Anfrage lässt sich nicht öffnen. Schick es als PNG- oder JPEG-Datei, die sich öffnen lässt."},
  };
  for (const auto& c : cases) {
    invoke(*buyer, "set_settings", {{"patch", {{"language", c.language}}}});
    ASSERT_TRUE(invoke(*buyer, "set_talk_image",
                       {{"image", "data:image/jpeg;base64," + base64(jpeg.substr(0, jpeg.size() / 2))}})
                    .is_null());
    invoke(*buyer, "start_agent_task",
           {{"prompt", "[velk:talk]\n\nwhat do you see"}, {"chat", std::string("c-broken-") + c.language},
            {"history", json::array()}});
    json state;
    ASSERT_TRUE(wait_until(
        [&] {
          state = invoke(*buyer, "get_agent_state");
          return state["chat"] == std::string("c-broken-") + c.language &&
                 (state["status"] == "completed" || state["status"] == "failed");
        },
        90s, 50ms));
    std::cout << "[picture] a spoken turn's corrupt JPEG (" << c.language << "): " << state.dump().substr(0, 600) << "\n";
    EXPECT_EQ(state["status"], "failed") << state.dump();
    EXPECT_EQ(state["answer"], c.answer) << state.dump();
  }
  EXPECT_TRUE(stub_.requests_to("/api/mesh/reserve").empty());
  EXPECT_EQ(asked_.load(), 0u);
}

// A JPEG whose header reads but whose data breaks off: a clear error, nothing reserved or asked.
TEST_F(MeshPicture, ACorruptJpegIsRefusedWithAClearErrorBeforeAnyReservation) {
  auto buyer = start_pair();
  ASSERT_TRUE(buyer) << log_of("buyer") << log_of("host");
  const std::string jpeg = noise_jpeg(20'000);
  const net::Response answer = ask(picture_content(jpeg.substr(0, jpeg.size() / 2)));
  std::cout << "[picture] a corrupt JPEG: HTTP " << answer.status << " " << answer.body << "\n";
  EXPECT_EQ(answer.status, 422) << answer.body;
  EXPECT_NE(answer.body.find("The JPEG picture at messages[0].content[1] (400 × 400 pixels) does not open, or is too large "
                            "to make smaller."),
            std::string::npos)
      << answer.body;
  EXPECT_EQ(answer.body.find("Failed to"), std::string::npos) << answer.body;
  EXPECT_TRUE(stub_.requests_to("/api/mesh/reserve").empty());
  EXPECT_EQ(asked_.load(), 0u);
}

// The camera picture of a spoken turn for the shared model that does not see pictures: the model
// hears the words without a word about a camera, and the chat shows the user why.
TEST_F(MeshPicture, TheSpokenTurnsPictureForAModelThatDoesNotSeeIsNotAnnouncedAndTheUserIsTold) {
  sees(false, false);
  auto buyer = start_pair();
  ASSERT_TRUE(buyer) << log_of("buyer") << log_of("host");
  invoke(*buyer, "set_chat_choice", {{"model", "3:mesh:" + kModel}, {"effort", "medium"}});
  ASSERT_TRUE(invoke(*buyer, "set_talk_image", {{"image", "data:image/jpeg;base64," + base64(noise_jpeg(5'000))}})
                  .is_null());
  invoke(*buyer, "start_agent_task",
         {{"prompt", "[velk:talk]\n\nwhat do you see"}, {"chat", "c-camera"}, {"history", json::array()}});
  json state;
  ASSERT_TRUE(wait_until(
      [&] {
        state = invoke(*buyer, "get_agent_state");
        return state["status"] == "completed" || state["status"] == "failed";
      },
      90s, 50ms));
  EXPECT_EQ(state["status"], "completed") << state.dump() << log_of("buyer");
  json asked;
  {
    std::lock_guard lock(asked_lock_);
    asked = last_ask_;
  }
  ASSERT_TRUE(asked.is_object()) << "the host's model was asked";
  const json said = asked["messages"].back();
  EXPECT_EQ(said["content"], "what do you see") << said.dump();
  EXPECT_FALSE(said.contains("images"));
  const json steps = invoke(*buyer, "get_agent_steps");
  std::string notice;
  for (const auto& st : steps)
    if (st["tool"] == "picture_dropped") notice = st["thought"];
  EXPECT_EQ(notice, "The camera picture was not sent: mesh:llama3 does not see pictures.") << steps.dump();
}

}  // namespace
}  // namespace velk::app
