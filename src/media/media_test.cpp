/*
 * Checks the media tools from option parsing up to whole runs of both routes. The route tests talk
 * to local stub servers that play back scripted replies and record requests, and write into a
 * temporary sandbox, so a test can compare the returned text, the saved bytes and what was sent.
 * One fixture builds the callbacks the routes need, and a second one adds short waits and the
 * stub's address for the polling route. Replies must be scripted before the run that consumes
 * them. Within a test the stub and the cancel flag keep their state from one run to the next, so
 * the order of the steps matters.
 */
#include "media/media.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "agent/test_sandbox.hpp"
#include "i18n/i18n.hpp"
#include "testkit/stub_server.hpp"
#include "vault/vault.hpp"

namespace velk::media {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Switches the current language for one scope. The destructor restores the old one even when a
// failed ASSERT returns early, so later tests do not inherit it.
class Language {
 public:
  // The initialiser reads the old language before the body replaces it; the other way round the
  // destructor would restore the wrong one.
  explicit Language(i18n::Lang lang) : before_(i18n::current_language()) { i18n::set_current_language(lang); }
  ~Language() { i18n::set_current_language(before_); }

 private:
  i18n::Lang before_;
};

// Tokens may be split by commas, spaces or a no-break space, and may stand in any order. When two
// tokens of one kind appear, the later one wins, as "1:1 9:16" gives 9:16.
TEST(MediaOptions, ParsesTheOptionsPart) {
  struct Case {
    const char* input;
    MediaOptions expected;
  };
  // Durations count only from 1 to 60: in "0s 61 +8s" the first two are dropped and 8 stays.
  // 4294967297 is 2^32 + 1, which would wrap to a valid 1 if it were cut to 32 bits. Model names
  // lose their case, file names such as "Start.PNG" keep it.
  const Case cases[] = {
      {"  a red fox at dawn ", {"a red fox at dawn", {}, {}, {}, {}}},
      {"fox ::: 16:9, 10s", {"fox", "16:9", {}, {}, 10u}},
      {"fox :::16:9 10s", {"fox", "16:9", {}, {}, 10u}},
      {"fox ::: 0s 61 +8s", {"fox", {}, {}, {}, 8u}},
      {"fox ::: 60", {"fox", {}, {}, {}, 60u}},
      {"fox ::: + s -5 5x 4294967297", {"fox", {}, {}, {}, {}}},
      {"fox ::: 1:1 9:16", {"fox", "9:16", {}, {}, {}}},
      {"fox ::: SOUL Start.PNG", {"fox", {}, "soul", "Start.PNG", {}}},
      {"fox ::: https://x.org/a ~/b.png", {"fox", {}, {}, "~/b.png", {}}},
      {"fox ::: hailuo\u00a0kling", {"fox", {}, "kling", {}, {}}},
      {"fox ::: ::: 4:3", {"fox", "4:3", {}, {}, {}}},  // the second ":::" is a token with no kind
      {"   ::: 16:9", {"", "16:9", {}, {}, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_options(c.input), c.expected) << c.input;
  EXPECT_EQ(file_name(false, "20250101-120000", 1, "png"), "bild-20250101-120000.png");
  EXPECT_EQ(file_name(true, "20250101-120000", 2, "mp4"), "video-20250101-120000-2.mp4");
  // 8 digits for the date, a hyphen and 6 digits for the time make 15 characters.
  EXPECT_EQ(local_stamp().size(), 15u);
}

// The media calls' sandbox: a real bwrap sandbox whose home is a temporary folder.
class MediaRoutes : public ::testing::Test {
 protected:
  // Builds the callbacks the routes use. The lambdas hold their own copy of the port, since the
  // local one ends with this function; `cancelled` points back into the fixture, so the result
  // must not outlive it.
  MediaCall call() {
    agent::SandboxPort port = sandbox_.port();
    agent::add_file_ops(port);
    MediaCall c;
    // This version never returns the error branch: a failed script shows only in the exit code and
    // the error output.
    c.run = [port](std::string_view script, std::chrono::seconds limit) -> std::expected<SandboxRun, std::string> {
      agent::SandboxOutput out = port.run(script, limit, {});
      return SandboxRun{out.stdout_text, out.stderr_text, out.code};
    };
    c.upload = [port](std::string_view folder, std::string_view name, std::string_view bytes) {
      return port.write_file(std::string(folder) + "/" + std::string(name), bytes);
    };
    c.resolve_path = port.resolve_path;
    // Reads the flag at each call, so a test can flip it while a route is running.
    c.cancelled = [this] { return cancel_.load(); };
    // A fixed stamp makes the result names predictable, such as bild-20250102-030405.png.
    c.stamp = [] { return std::string("20250102-030405"); };
    return c;
  }
  // Reads a sandbox path from the host side, in binary so the bytes compare exactly. A file that
  // cannot be opened reads as an empty string, which fails any comparison with expected content.
  std::string sandbox_file(std::string_view path) const {
    std::ifstream in(sandbox_.file(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  agent::testing::BwrapSandbox sandbox_;
  testkit::StubServer stub_;
  // Atomic because the hosted route's watcher thread reads it while another thread may set it.
  std::atomic<bool> cancel_{false};
};

// Follows one reply through decoding, naming and saving. The 7 between the two files is skipped
// without using up a number, so the second file ends in "-2". The reply has no "ext", hence "png".
TEST_F(MediaRoutes, HostedSavesEveryFileInTheMediaFolder) {
  // The 8 signature bytes include a non-ASCII byte and line ends, so any text conversion on the
  // way to the file would show.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "first";
  stub_.script("POST", "/api/ai/media",
               testkit::json_reply({{"model", "imagen-x"},
                                    {"files", json::array({vault::base64_encode(png), 7, vault::base64_encode("second")})}}));
  // The two extra slashes must be trimmed, or the request would miss the scripted path.
  HostedAccess plan{stub_.base_url() + "//", "plan-token"};
  Outcome out = generate_hosted("a lighthouse ::: 16:9 soul 5s", false, plan, call());
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text,
            "Done with imagen-x. Saved in the sandbox:\n/home/velk/workspace/media/bild-20250102-030405.png\n"
            "/home/velk/workspace/media/bild-20250102-030405-2.png\n(online link, valid for 7 days: –). Show it to the "
            "user with open_file.");
  EXPECT_EQ(sandbox_file("/home/velk/workspace/media/bild-20250102-030405.png"), png);
  EXPECT_EQ(sandbox_file("/home/velk/workspace/media/bild-20250102-030405-2.png"), "second");
  auto sent = stub_.requests_to("/api/ai/media");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer plan-token");
  // The model and duration options are not sent. Comparing the raw string works because
  // nlohmann::json keeps object keys sorted, which puts "aspect" before "kind" and "prompt".
  EXPECT_EQ(sent[0].body, R"({"aspect":"16:9","kind":"image","prompt":"a lighthouse"})");
}

// The extension in a hosted reply becomes part of a sandbox file name only when it is one of the
// types the tool asked for.
TEST_F(MediaRoutes, AHostedExtensionIsCheckedAgainstTheKindAskedFor) {
  struct Case {
    const char* ext;
    bool video;
    const char* saved;
  };
  // A type of the other kind counts as unknown: "mp4" for an image becomes "png", and "png" for a
  // video becomes "mp4". An accepted type is lower-cased, as "JPG" shows.
  const Case cases[] = {
      {"JPG", false, "bild-20250102-030405.jpg"},
      {"webm", true, "video-20250102-030405.webm"},
      {"mp4", false, "bild-20250102-030405.png"},
      {"png", true, "video-20250102-030405.mp4"},
      {"sh", false, "bild-20250102-030405.png"},
      {"png/../../../.bashrc", false, "bild-20250102-030405.png"},
      {"", true, "video-20250102-030405.mp4"},
  };
  HostedAccess plan{stub_.base_url(), "plan-token"};
  for (const auto& c : cases) {
    stub_.script("POST", "/api/ai/media",
                 testkit::json_reply({{"model", "m"}, {"ext", c.ext}, {"files", json::array({vault::base64_encode("bytes")})}}));
    Outcome out = generate_hosted("a lighthouse", c.video, plan, call());
    ASSERT_TRUE(out.ok) << out.text;
    // The newline after the name pins its end, so a longer name that merely starts with the
    // expected one does not match.
    EXPECT_NE(out.text.find(std::string("/home/velk/workspace/media/") + c.saved + "\n"), std::string::npos)
        << c.ext << ": " << out.text;
    EXPECT_EQ(sandbox_file(std::string("/home/velk/workspace/media/") + c.saved), "bytes") << c.ext;
  }
  // Appended unchecked, "png/../../../.bashrc" would climb from the file name to media, then
  // workspace, then the home folder, and land on this path.
  EXPECT_FALSE(std::filesystem::exists(sandbox_.file("/home/velk/.bashrc")));
  EXPECT_EQ(media_extension("GIF", false), "gif");
  EXPECT_EQ(media_extension("mov", true), "mov");
  EXPECT_EQ(media_extension("exe", true), "mp4");
}

// Covers replies that bring no file and calls that end without a reply. The expected texts also
// show that messages follow the language current at the time of the call.
TEST_F(MediaRoutes, HostedFailuresNameTheRoute) {
  struct Case {
    testkit::Reply reply;
    i18n::Lang lang;
    std::string text;
  };
  // An empty `text` means only that some message must come back. The two special codes choose
  // their text by the "error" string; an "error" that is a number, or a body that is not JSON,
  // leaves the part after the colon empty. French is not among the texts generate_hosted passes to
  // `i18n::pick`, so that row relies on i18n to supply it.
  const Case cases[] = {
      {testkit::json_reply(json::object()), i18n::Lang::en, "VELK AI error (200): no file"},
      {testkit::json_reply({{"files", json::array({"!!"})}}), i18n::Lang::en, ""},  // the decoder's own text
      {testkit::json_reply({{"error", "no_credit"}}, 402), i18n::Lang::es, "VELK AI Pro: el saldo está agotado por ahora."},
      {testkit::json_reply({{"error", "no_credit"}}, 402), i18n::Lang::fr, "VELK AI Pro : le crédit est épuisé pour le moment."},
      {testkit::json_reply({{"error", "too_many_requests"}}, 429), i18n::Lang::de,
       "Zu viele Bilder oder Videos in kurzer Zeit. Warte kurz und versuche es erneut."},
      {testkit::json_reply({{"error", 5}}, 500), i18n::Lang::en, "VELK AI error (500): "},
      {testkit::text_reply("<html>", 502), i18n::Lang::de, "VELK AI-Fehler (502): "},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each case starts from the language that was set before
    // the loop.
    Language lang(c.lang);
    stub_.script("POST", "/api/ai/media", c.reply);
    Outcome out = generate_hosted("x ::: 9:16", true, HostedAccess{stub_.base_url(), "t"}, call());
    EXPECT_FALSE(out.ok);
    if (!c.text.empty()) EXPECT_EQ(out.text, c.text);
    else EXPECT_FALSE(out.text.empty());
  }
  // Every call in the loop asked for a video, so the last recorded request must say so.
  EXPECT_EQ(stub_.requests_to("/api/ai/media").back().json()["kind"], "video");

  Language en(i18n::Lang::en);
  EXPECT_EQ(generate_hosted("x", false, std::nullopt, call()).text, "No Higgsfield key stored (Settings → AI → Provider keys).");
  // The plan is present, so the call gets as far as parsing and stops at the empty description,
  // before any request.
  EXPECT_EQ(generate_hosted("  ::: 1:1", false, HostedAccess{stub_.base_url(), "t"}, call()).text,
            "Wrong format. Expected: <description> ::: <options>");
  // Nothing is expected to listen on this port. Only the start of the text is fixed, since the
  // rest is the network layer's own message.
  Outcome down = generate_hosted("x", false, HostedAccess{"http://127.0.0.1:9", "t"}, call());
  EXPECT_TRUE(down.text.starts_with("VELK AI not reachable: ")) << down.text;
}

// The default times apply here: the watcher looks at once and then every 500 ms. With the flag set
// after about 300 ms, the second look should see it and abandon the request.
TEST_F(MediaRoutes, ACancelEndsTheHostedWaitQuickly) {
  testkit::Reply slow = testkit::json_reply({{"files", json::array()}});
  // Far longer than the 5 s limit below, so waiting for the reply would fail the test. The reply
  // would also give a "no file" text instead of the cancel text.
  slow.head_delay = 20s;
  stub_.script("POST", "/api/ai/media", slow);
  Language en(i18n::Lang::en);
  std::thread flip([this] {
    std::this_thread::sleep_for(300ms);
    cancel_ = true;
  });
  auto start = std::chrono::steady_clock::now();
  Outcome out = generate_hosted("x", false, HostedAccess{stub_.base_url(), "t"}, call());
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the checks; destroying a thread that is still joinable would end the whole test
  // program.
  flip.join();
  EXPECT_EQ(out.text, "The generation was cancelled.");
  EXPECT_LT(took, 5s);
}

// Calls the route's building blocks directly, with no server or sandbox.
TEST(HiggsfieldParts, ModelsBodiesResultsAndErrors) {
  struct Case {
    const char* input;
    bool video;
    const char* path;
    json body;
  };
  // A requested duration is fitted to the model: 8 s becomes 6 for hailuo and 10 for kling, and
  // with none given they use 6 and 5. A model of the wrong kind is ignored, so "soul" for a video
  // falls back to kling and "kling" for an image to soul. Video bodies carry no aspect ratio, and
  // image bodies default to 4:3.
  const Case cases[] = {
      {"a cat ::: 8s hailuo", true, "minimax/hailuo-2.3/standard/text-to-video", {{"prompt", "a cat"}, {"duration", 6}}},
      {"a cat ::: 8s", true, "kling-video/v2.5-turbo/pro/text-to-video", {{"prompt", "a cat"}, {"duration", 10}}},
      {"a cat", true, "kling-video/v2.5-turbo/pro/text-to-video", {{"prompt", "a cat"}, {"duration", 5}}},
      {"a cat ::: hailuo", true, "minimax/hailuo-2.3/standard/text-to-video", {{"prompt", "a cat"}, {"duration", 6}}},
      {"a cat ::: soul 16:9", true, "kling-video/v2.5-turbo/pro/text-to-video", {{"prompt", "a cat"}, {"duration", 5}}},
      {"a cat ::: kling start.png 16:9", false, "higgsfield-ai/soul/standard",
       {{"prompt", "a cat"}, {"aspect_ratio", "16:9"}, {"resolution", "2K"}, {"num_images", 1}}},
      {"a cat", false, "higgsfield-ai/soul/standard",
       {{"prompt", "a cat"}, {"aspect_ratio", "4:3"}, {"resolution", "2K"}, {"num_images", 1}}},
  };
  for (const auto& c : cases) {
    MediaOptions o = parse_options(c.input);
    const HiggsModel& m = choose_model(o, c.video);
    EXPECT_EQ(m.path, c.path) << c.input;
    // Compared as JSON values, so key order does not matter.
    EXPECT_EQ(request_body(m, o, std::nullopt), c.body) << c.input;
  }
  MediaOptions with_image = parse_options("x ::: a.png");
  // The same model with a start image moves from the text-to-video path to image-to-video.
  EXPECT_EQ(choose_model(with_image, true).path, "kling-video/v2.5-turbo/pro/image-to-video");
  EXPECT_EQ(request_body(choose_model(with_image, true), with_image, "https://u/p.png")["image_url"], "https://u/p.png");

  // Only entries with a string "url" count. The object without one, the numeric url, the bare
  // string and the empty audio object are skipped without an error, and images come before the
  // video.
  EXPECT_EQ(parse_result(json::parse(R"({"images":[{"url":"a"},{"x":1},{"url":3},"s"],"video":{"url":"v"},"audio":{}})")),
            (std::vector<std::string>{"a", "v"}));

  Language en(i18n::Lang::en);
  // The reply's detail is left out of the 401 text, while the 402 and 429 texts quote it, from
  // "detail" or from "error".
  EXPECT_EQ(error_text(401, R"({"detail":"bad"})"),
            "Higgsfield rejects the key (401). The user has to enter a valid Higgsfield key (key ID:secret) in Settings "
            "→ AI → Provider keys.");
  EXPECT_EQ(error_text(402, R"({"detail":"0 credits"})"),
            "Higgsfield: not enough credit (0 credits). The user has to top up at https://cloud.higgsfield.ai.");
  EXPECT_EQ(error_text(429, R"({"error":"slow down"})"),
            "Higgsfield: too many requests at once (slow down). Wait a moment and try again.");
  // A body that is not JSON is quoted as it stands. The spaces around it are trimmed first; the
  // 301 characters left are one over the limit, so 300 remain and an ellipsis follows.
  EXPECT_EQ(error_text(500, "  " + std::string(301, 'x') + " "), "Higgsfield error (500): " + std::string(300, 'x') + "…");

  const auto uuid = random_uuid();
  EXPECT_EQ(uuid.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 is the first character of the third group, which holds the
  // version.
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(uuid, random_uuid());

  // The key goes along to such an address, so the host must be the provider's domain or end in a
  // dot plus that domain. "nothiggsfield.ai" shares only the ending and
  // "higgsfield.ai.evil.example" only the beginning; plain http fails even on the right host.
  struct Address {
    const char* url;
    bool ok;
  } addresses[] = {
      {"https://platform.higgsfield.ai/requests/1/status", true},
      {"https://cdn.higgsfield.ai/x", true},
      {"https://higgsfield.ai/x", true},
      {"http://platform.higgsfield.ai/requests/1/status", false},
      {"https://evil.example/requests/1/status", false},
      {"https://higgsfield.ai.evil.example/x", false},
      {"https://nothiggsfield.ai/x", false},
  };
  for (const auto& a : addresses)
    EXPECT_EQ(provider_address("https://platform.higgsfield.ai", a.url), a.ok) << a.url;
  // The base's own origin passes without https, which is what lets the stub servers work. The port
  // is part of the origin, so 4001 does not pass for 4000.
  EXPECT_TRUE(provider_address("http://127.0.0.1:4000", "http://127.0.0.1:4000/requests/1/status"));
  EXPECT_FALSE(provider_address("http://127.0.0.1:4000", "http://127.0.0.1:4001/requests/1/status"));
}

// Adds a shorthand for whole runs of the polling route against the stub, with a fixed key.
class Higgsfield : public MediaRoutes {
 protected:
  HiggsTimes fast() {
    HiggsTimes t;
    // The default waits are 3 and 6 seconds between polls and 5 and 20 minutes to the deadline.
    // These short ones let a job that never finishes end its test after about 3 s.
    t.poll_image = t.poll_video = 10ms;
    t.deadline_image = t.deadline_video = 3s;
    return t;
  }
  Outcome run(std::string_view input, bool video) {
    // The stub's address serves as the base, so status, upload and download addresses on the same
    // stub count as the provider's own.
    return generate_higgsfield(input, std::string("Key id:secret"), video, call(), fast(), stub_.base_url());
  }
};

// Runs one job from submission to saved files. The status replies are served in the order they are
// scripted, so the route sees "queued", then a 503, then the result; neither of the first two may
// end the polling.
TEST_F(Higgsfield, ImagesArePolledAndDownloadedIntoTheSandbox) {
  Language en(i18n::Lang::en);
  stub_.script("POST", "/higgsfield-ai/soul/standard", testkit::json_reply({{"request_id", "r1"}}));
  stub_.script("GET", "/requests/r1/status", testkit::json_reply({{"status", "queued"}}));
  stub_.script("GET", "/requests/r1/status", testkit::text_reply("busy", 503));
  stub_.script("GET", "/requests/r1/status",
               testkit::json_reply({{"status", "completed"},
                                    {"images", json::array({{{"url", stub_.base_url() + "/files/one.webp?sig=1"}},
                                                            {{"url", stub_.base_url() + "/files/two"}},
                                                            {{"url", stub_.base_url() + "/files/three.sh"}}})}}));
  // The three downloads differ in where a usable extension can come from. "one.webp?sig=1" gives
  // webp once the query is set aside, "two" has none and ends as png, and "sh" is refused and ends
  // as png too.
  stub_.script("GET", "/files/one.webp", testkit::text_reply("WEBP-BYTES", 200, "image/webp"));
  stub_.script("GET", "/files/three.sh", testkit::text_reply("SH-BYTES", 200, "image/png"));
  stub_.script("GET", "/files/two", testkit::text_reply("PNG-BYTES", 200, "image/png"));
  Outcome out = run("a lighthouse ::: 16:9", false);
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(sandbox_file("/home/velk/workspace/media/bild-20250102-030405.webp"), "WEBP-BYTES");
  EXPECT_EQ(sandbox_file("/home/velk/workspace/media/bild-20250102-030405-2.png"), "PNG-BYTES");
  EXPECT_EQ(sandbox_file("/home/velk/workspace/media/bild-20250102-030405-3.png"), "SH-BYTES")
      << "an extension that is no picture type is not taken";
  EXPECT_TRUE(out.text.starts_with("Done with higgsfield-ai/soul/standard. Saved in the sandbox:\n")) << out.text;
  // The link for the user keeps its query string, although the file name does not use it.
  EXPECT_NE(out.text.find("valid for 7 days: " + stub_.base_url() + "/files/one.webp?sig=1\n"), std::string::npos);

  auto submitted = stub_.requests_to("/higgsfield-ai/soul/standard");
  // One submission only: the 503 during polling must not start the job a second time.
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].header("authorization"), "Key id:secret");
  EXPECT_EQ(submitted[0].header("idempotency-key").size(), 36u);
  EXPECT_EQ(submitted[0].json()["aspect_ratio"], "16:9");
  for (const auto& poll : stub_.requests_to("/requests/r1/status")) EXPECT_EQ(poll.header("authorization"), "Key id:secret");
  // One poll for each scripted reply; polling stops at "completed".
  EXPECT_EQ(stub_.requests_to("/requests/r1/status").size(), 3u);
}

// A submission reply may name its own status address, and polling it would send the key there, so
// an address outside the provider's hosts ends the run.
TEST_F(Higgsfield, AStatusAddressOnAnotherHostIsRefused) {
  Language en(i18n::Lang::en);
  // A second stub on the same IP address but another port, so it is a different origin. The
  // message names only the host, which is why it reads 127.0.0.1.
  testkit::StubServer other;
  stub_.script("POST", "/higgsfield-ai/soul/standard",
               testkit::json_reply({{"request_id", "r2"}, {"status_url", other.base_url() + "/requests/r2/status"}}));
  Outcome out = run("x", false);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "Higgsfield gave a status address on another host (127.0.0.1); it was not followed.");
  EXPECT_EQ(other.request_count(), 0u);  // the key never went there
}

// The steps build on each other: the early request counts hold only because nothing has been sent
// to the stub yet, and the cancel flag set near the end stays set for the calls after it.
TEST_F(Higgsfield, StartImagesFailuresAndTheDeadline) {
  Language en(i18n::Lang::en);
  // A start image of the wrong type fails before any request.
  EXPECT_EQ(run("x ::: pic.bmp", true).text,
            "The start image /home/velk/workspace/pic.bmp must be PNG, JPG, WebP or GIF.");
  // `rfind` with position 0 can match only at the start, so this tests a prefix; the rest of the
  // message comes from the sandbox.
  EXPECT_EQ(run("x ::: missing.png", true).text.rfind("Reading failed: ", 0), 0u);
  EXPECT_EQ(stub_.request_count(), 0u);

  // A start image in the sandbox goes up first; its public address is sent.
  {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the run reads it.
    std::ofstream(sandbox_.file("/home/velk/workspace/start.png"), std::ios::binary) << "PNGDATA";
  }
  // An upload address on another host gets nothing: the sandbox file stays here.
  testkit::StubServer elsewhere;
  stub_.script("POST", "/files/generate-upload-url",
               testkit::json_reply({{"upload_url", elsewhere.base_url() + "/put/1"},
                                    {"public_url", "https://cdn.example/1.png"}}));
  EXPECT_EQ(run("x ::: start.png", true).text,
            "Higgsfield named an upload address on another host (127.0.0.1); the start image was not sent.");
  EXPECT_EQ(elsewhere.request_count(), 0u);
  // The refused upload ends the run, so the job itself is never submitted.
  EXPECT_TRUE(stub_.requests_to("/kling-video/v2.5-turbo/pro/image-to-video").empty());

  // The same route now names an upload address on the stub itself, so this time the upload goes
  // ahead. The reply also lists headers for it, of which only "x-amz-acl" may be passed on.
  stub_.script("POST", "/files/generate-upload-url",
               testkit::json_reply({{"upload_url", stub_.base_url() + "/put/1"},
                                    {"public_url", "https://cdn.example/1.png"},
                                    {"upload_headers",
                                     {{"x-amz-acl", "private"},
                                      {"n", 1},
                                      {"Authorization", "Key id:secret"},
                                      {"Cookie", "session=1"},
                                      {"Host", "evil.example"},
                                      {"X-Forwarded-For", "1.2.3.4"}}}}));
  stub_.script("PUT", "/put/1", testkit::text_reply(""));
  stub_.script("POST", "/kling-video/v2.5-turbo/pro/image-to-video", testkit::json_reply({{"request_id", "r3"}}));
  stub_.script("GET", "/requests/r3/status", testkit::json_reply({{"status", "nsfw"}}));
  // The "nsfw" status gets a text of its own, and reaching it shows that upload, submission and
  // polling all ran.
  EXPECT_EQ(run("x ::: start.png 10s", true).text,
            "Higgsfield rejected the request under its content policy. Rephrase the description.");
  auto put = stub_.requests_to("/put/1");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].body, "PNGDATA");
  EXPECT_EQ(put[0].header("x-amz-acl"), "private");
  // Only what the upload needs: no credentials, cookies or routing headers the reply names.
  for (const char* kept_out : {"n", "authorization", "cookie", "x-forwarded-for"}) EXPECT_FALSE(put[0].has_header(kept_out)) << kept_out;
  // An HTTP request carries a Host header anyway, so the value is compared instead of testing that
  // it is absent.
  EXPECT_NE(put[0].header("host"), "evil.example");
  // The content type follows from the ".png" in the name. Index 0 is the request of the earlier,
  // refused run, which asked for the same thing.
  EXPECT_EQ(stub_.requests_to("/files/generate-upload-url")[0].json(), json({{"content_type", "image/png"}}));
  auto body = stub_.requests_to("/kling-video/v2.5-turbo/pro/image-to-video")[0].json();
  // The job gets the public address, not the upload address, and the 10 s pass through unchanged.
  EXPECT_EQ(body, json({{"prompt", "x"}, {"duration", 10}, {"image_url", "https://cdn.example/1.png"}}));

  struct Case {
    testkit::Reply status;
    std::string text;
  };
  // A job that fails although the status request succeeded is reported with 0, since no HTTP
  // status describes it; a real 404 keeps its number. "completed" without any address quotes the
  // whole body. Result addresses are refused by scheme first and then by host, and "in_progress"
  // polls every 10 ms until the 3 s deadline from `fast()`.
  const Case cases[] = {
      {testkit::json_reply({{"status", "failed"}, {"error", "gpu"}}), "Higgsfield error (0): gpu"},
      {testkit::json_reply({{"status", "failed"}}), "Higgsfield error (0): failed"},
      {testkit::json_reply({{"status", "canceled"}}), "The generation was cancelled."},
      {testkit::json_reply({{"detail", "gone"}}, 404), "Higgsfield error (404): gone"},
      {testkit::json_reply({{"status", "completed"}}), "Higgsfield error (200): {\"status\":\"completed\"}"},
      {testkit::json_reply({{"status", "completed"}, {"video", {{"url", "ftp://x/y.mp4"}}}}),
       "Result ftp://x/y.mp4 could not be downloaded: only https addresses are fetched."},
      {testkit::json_reply({{"status", "completed"}, {"video", {{"url", "http://127.0.0.2:9/y.mp4"}}}}),
       "Result http://127.0.0.2:9/y.mp4 could not be downloaded: only https addresses are fetched."},
      {testkit::json_reply({{"status", "completed"}, {"video", {{"url", "https://evil.example/y.mp4"}}}}),
       "Result https://evil.example/y.mp4 could not be downloaded: it is on another host (evil.example); only "
       "Higgsfield's own hosts are fetched."},
      {testkit::json_reply({{"status", "in_progress"}}), "Higgsfield has not delivered a result after a long wait (request r4)."},
  };
  // Scripted once, this reply serves every text-to-video run below, including the cancelled one,
  // so they all share the request id r4.
  stub_.script("POST", "/kling-video/v2.5-turbo/pro/text-to-video", testkit::json_reply({{"request_id", "r4"}}));
  for (const auto& c : cases) {
    stub_.script("GET", "/requests/r4/status", c.status);
    EXPECT_EQ(run("x", true).text, c.text);
  }

  // A cancel before the next poll sends the cancel request.
  cancel_ = true;
  // The flag was set before the run began, yet the job is still submitted: the cancel path needs
  // the request id from that reply. No reply is scripted for the cancel route, so the returned
  // text does not depend on its answer.
  EXPECT_EQ(run("x", true).text, "The generation was cancelled.");
  EXPECT_EQ(stub_.requests_to("/requests/r4/cancel").size(), 1u);
  EXPECT_EQ(stub_.requests_to("/requests/r4/cancel")[0].header("authorization"), "Key id:secret");

  // A missing key is reported even though the cancel flag is still set.
  EXPECT_EQ(generate_higgsfield("x", std::nullopt, false, call(), fast(), stub_.base_url()).text,
            "No Higgsfield key stored (Settings → AI → Provider keys).");
  stub_.script("POST", "/higgsfield-ai/soul/standard", testkit::json_reply({{"detail", "nope"}}, 401));
  // The rejected submission also comes before the cancel: without a job there is nothing to
  // cancel, and the 401 text is returned.
  EXPECT_TRUE(run("x", false).text.starts_with("Higgsfield rejects the key (401)."));
}

}  // namespace
}  // namespace velk::media
