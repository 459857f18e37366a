/*
 * Checks model preparation from the first byte to the created model, against stub servers on the
 * loopback address. ShardedModel builds two small GGUF parts, serves them from a hub stub and lets
 * a local model server stub receive the joined file. Most tests go through prepare_model, so they
 * also see how the outcome is booked in Preparation: record, prepared flag and failures. The tests
 * without the fixture cover the plain pull and the percent bands.
 */
#include "mesh/host/preparation.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "gguf_merge/gguf.hpp"
#include "gguf_merge/test_gguf.hpp"
#include "shared/digest.hpp"
#include "testkit/child_process.hpp"
#include "testkit/file_hub_stub.hpp"
#include "testkit/ollama_server_stub.hpp"
#include "util/test_tempdir.hpp"

namespace velk::mesh::host {
namespace {

namespace fs = std::filesystem;
using sharded::Part;

// Read in binary mode, as the contents are compared byte for byte and hashed.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A tiny model in two GGUF parts on a loopback hub, and a loopback local model server.
class ShardedModel : public ::testing::Test {
 protected:
  static constexpr const char* kModel = "hf.co/owner/Tiny-GGUF:Q4";
  // The local name follows from kModel: the host and owner are dropped, the rest is put in lower
  // case and the colon becomes a hyphen.
  static constexpr const char* kLocal = "velk-tiny-gguf-q4";
  util::testing::TempDir tmp;
  testkit::FileHubStub hub;
  testkit::OllamaServerStub ollama;
  std::vector<std::string> bytes;
  std::vector<Part> parts;
  std::shared_ptr<Preparation> preparation = std::make_shared<Preparation>();

  void SetUp() override {
    for (std::uint16_t i = 0; i < 2; ++i) {
      // The parts differ in length and content, 200 times 'a' and 240 times 'b', so a swapped or
      // doubled part would change the joined digest.
      auto part = gguf_merge::testing::split_part(i, 2, "w" + std::to_string(i), std::string(200 + 40 * i, 'a' + i));
      bytes.push_back(part.bytes());
      std::string file = "tiny-0000" + std::to_string(i + 1) + "-of-00002.gguf";
      parts.push_back({file, shared::sha256_hex(bytes.back()), bytes.back().size()});
      hub.serve(path(i), bytes.back());
    }
  }
  std::string path(std::size_t i) const {
    return "/owner/Tiny-GGUF/resolve/main/tiny-0000" + std::to_string(i + 1) + "-of-00002.gguf";
  }
  fs::path dir() const { return tmp.path() / "mesh-parts" / kLocal; }
  PreparationPlace place() const { return {tmp.path(), hub.base_url(), {}}; }
  // Uses the shared preparation, so its records carry over from one call to the next within a
  // test.
  std::expected<void, std::string> prepare(std::vector<Part> with) {
    return prepare_model(std::move(with), ollama.base_url(), kModel, preparation, place());
  }
  // The joined model as the merge writes it to a file, for its digest.
  std::string joined_digest() {
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // Written directly into the temporary folder and not into dir(), so these copies cannot pass
      // for downloaded parts.
      files.push_back(tmp.path() / ("expected-" + std::to_string(i) + ".gguf"));
      std::ofstream(files.back(), std::ios::binary) << bytes[i];
    }
    auto plan = gguf_merge::merge(files);
    EXPECT_TRUE(plan);
    EXPECT_TRUE(gguf_merge::write_merged(*plan, tmp.path() / "expected.gguf"));
    return "sha256:" + shared::sha256_hex(read(tmp.path() / "expected.gguf"));
  }
};

TEST_F(ShardedModel, ACutDownloadResumesWithARangeAndTheJoinedModelIsCreated) {
  // The hub breaks off after 100 bytes. Those stay on disk, and the next attempt asks for
  // "bytes=100-".
  hub.cut_next(path(0), 100);
  auto first = prepare(parts);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error(), "stopped");
  EXPECT_EQ(fs::file_size(dir() / parts[0].file), 100u) << "what arrived stays for the next attempt";
  EXPECT_EQ(preparation->failed_within(std::chrono::hours(6)), std::vector<std::string>{kModel});
  EXPECT_FALSE(preparation->preparing());

  std::vector<unsigned> seen;
  sharded::DownloadHooks hooks;
  hooks.percent = [&](unsigned p) { seen.push_back(p); };
  // Called directly and not through prepare(), so that the test can collect the percents and get
  // the digest back.
  auto digest = sharded::download_model({kModel, parts, ollama.base_url(), tmp.path(), hub.base_url(), {}}, hooks);
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(*digest, joined_digest());

  auto gets = hub.gets(path(0));
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_FALSE(gets[0].has_header("range"));
  EXPECT_EQ(gets[1].header("range"), "bytes=100-");
  EXPECT_EQ(read(dir() / parts[0].file), bytes[0]);
  EXPECT_EQ(ollama.blobs().count(*digest), 1u);
  EXPECT_EQ(ollama.created_from(kLocal), *digest);
  auto create = ollama.requests_to("/api/create");
  ASSERT_EQ(create.size(), 1u);
  // Compared as text, so the order of the keys counts as well.
  EXPECT_EQ(create[0].body, R"({"files":{"model.gguf":")" + *digest + R"("},"model":"velk-tiny-gguf-q4","stream":false})");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "the percent never goes back";

  // Complete parts on disk are checked, not fetched again.
  ASSERT_TRUE(prepare(parts));
  EXPECT_EQ(hub.gets(path(0)).size(), 2u);
  // The second part was fetched once in the resumed run; preparing again adds no request for
  // either part.
  EXPECT_EQ(hub.gets(path(1)).size(), 1u);
  // Taking the flag also clears it, so the second call answers false.
  EXPECT_TRUE(preparation->take_prepared());
  EXPECT_FALSE(preparation->take_prepared());
}

TEST_F(ShardedModel, ADamagedPartIsFetchedOnceMoreAndASecondMismatchRefusesTheModel) {
  // The damaged reply has the right length, so the checksum alone can reveal it.
  hub.damage_next(path(1), std::string(bytes[1].size(), 'z'));
  ASSERT_TRUE(prepare(parts));
  EXPECT_EQ(hub.gets(path(1)).size(), 2u);
  EXPECT_FALSE(hub.gets(path(1))[1].has_header("range")) << "the damaged file was deleted, not resumed";

  // Without this the intact parts on disk would be reused and the hub would not be asked again.
  fs::remove_all(dir());
  // Now each reply is damaged, so the second fetch fails too and the run ends with the checksum
  // error.
  hub.serve(path(1), std::string(bytes[1].size(), 'z'));
  auto refused = prepare(parts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), parts[1].file + ": checksum does not match");
  EXPECT_FALSE(fs::exists(dir() / parts[1].file));
}

TEST_F(ShardedModel, AHostIgnoringTheRangeMakesThePartStartAfresh) {
  hub.ignore_range(true);
  fs::create_directories(dir());
  // 50 bytes are already there and the range is requested, but the hub sends the whole part.
  // Appending it would leave 50 bytes too many at the front.
  std::ofstream(dir() / parts[0].file, std::ios::binary) << bytes[0].substr(0, 50);
  ASSERT_TRUE(prepare(parts));
  EXPECT_EQ(hub.gets(path(0))[0].header("range"), "bytes=50-");
  EXPECT_EQ(read(dir() / parts[0].file), bytes[0]);
}

TEST_F(ShardedModel, RefusalsCarryTheirTexts) {
  // Changes the first part in a copy, so the fixture's list stays usable for the calls further
  // down.
  auto with = [&](auto change) {
    auto copy = parts;
    change(copy[0]);
    return copy;
  };
  struct Case {
    std::string model;
    std::vector<Part> parts;
    std::string want;
  };
  // A part's name must be a bare file name ending in lower-case ".gguf", which rules out folders,
  // backslashes and "x.GGUF". The last case passes these checks and fails at the hub.
  const std::vector<Case> cases = {
      {"owner/Tiny:Q4", parts, "not a Hugging Face model"},
      {kModel, with([](Part& p) { p.sha256.pop_back(); }), "bad parts"},
      {kModel, with([](Part& p) { p.file = "../x.gguf"; }), "bad parts"},
      {kModel, with([](Part& p) { p.file = "a\\x.gguf"; }), "bad parts"},
      {kModel, with([](Part& p) { p.file = "/x.gguf"; }), "bad parts"},
      {kModel, with([](Part& p) { p.file = "sub/x.gguf"; }), "bad parts"},
      {kModel, with([](Part& p) { p.file = "x.bin"; }), "bad parts"},
      {kModel, with([](Part& p) { p.file = "x.GGUF"; }), "bad parts"},
      {kModel, with([](Part& p) { p.file = "missing.gguf"; }), "missing.gguf: HTTP 404"},
  };
  for (const auto& c : cases) {
    auto outcome = prepare_model(c.parts, ollama.base_url(), c.model, preparation, place());
    ASSERT_FALSE(outcome) << c.want;
    EXPECT_EQ(outcome.error(), c.want);
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "x.gguf"));
  EXPECT_TRUE(ollama.requests_to("/api/create").empty());

  ollama.refuse_blobs(500);
  auto blob = prepare(parts);
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error(), R"(Ollama blob: HTTP 500 {"error":"blob refused"})");
  // Zero turns the refusal off again, so the next run gets past the upload and reaches the create
  // request.
  ollama.refuse_blobs(0);
  ollama.refuse_create(500);
  auto create = prepare(parts);
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error(), R"(Ollama create: HTTP 500 {"error":"create refused"})");
}

TEST_F(ShardedModel, AStopDuringTheDownloadEndsWithStoppedAndLeavesNoFailure) {
  testkit::StubServer slow;
  testkit::Reply reply;
  reply.content_type = "application/octet-stream";
  reply.chunks = {bytes[0].substr(0, 60)};
  // After 60 bytes the reply hangs without ending, so the download cannot finish or fail by itself
  // before the stop.
  reply.stall = true;
  slow.script("GET", path(0), reply);
  // Opens the record before the run, as start_preparation does, so prepare_model takes over this
  // token.
  preparation->begin(kModel);
  auto running = std::async(std::launch::async, [&] {
    return prepare_model(parts, ollama.base_url(), kModel, preparation, {tmp.path(), slow.base_url(), {}});
  });
  // A percent above zero proves that bytes have arrived, so the stop hits a download in progress
  // and not one still to begin.
  ASSERT_TRUE(testkit::wait_for([&] {
    auto p = preparation->preparing();
    return p && p->percent > 0;
  }));
  preparation->request_stop();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto outcome = running.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "stopped");
  // A stop is not a failure of the model, so it must not hold the model back from the next choice.
  EXPECT_TRUE(preparation->failed_within(std::chrono::hours(6)).empty());
  EXPECT_FALSE(preparation->preparing());
  EXPECT_FALSE(preparation->take_prepared());
}

TEST(Pull, FollowsTheServersLinesToSuccessOrItsFailure) {
  testkit::OllamaServerStub ollama;
  util::testing::TempDir tmp;
  auto run = [&](testkit::OllamaServerStub::Pull pull, std::vector<unsigned>* seen = nullptr) {
    ollama.set_pull(std::move(pull));
    sharded::DownloadJob job{"llama3:8b", {}, ollama.base_url(), tmp.path()};
    // A short idle limit lets the stalled case end after 300 ms.
    job.limits.pull_idle = std::chrono::milliseconds(300);
    sharded::DownloadHooks hooks;
    if (seen) hooks.percent = [seen](unsigned p) { seen->push_back(p); };
    return sharded::pull_model(job, hooks);
  };
  using Lines = std::vector<nlohmann::json>;
  auto pull_of = [](Lines lines) {
    testkit::OllamaServerStub::Pull pull;
    pull.lines = std::move(lines);
    return pull;
  };
  // Percents are rounded down: 100 of 400 bytes is 24.75 and shows as 24, 250 is 61.875 and shows
  // as 61. All bytes together give 99; the 100 comes with the success line.
  std::vector<unsigned> seen;
  ASSERT_TRUE(run(pull_of(testkit::OllamaServerStub::default_pull_lines(100, 300)), &seen));
  // 0/400, 100/400, 250/400, 400/400 of the layers' bytes, times 99; then success.
  EXPECT_EQ(seen, (std::vector<unsigned>{0, 0, 24, 61, 99, 100}));
  EXPECT_EQ(ollama.pull_requests().back().body, R"({"model":"llama3:8b","stream":true})");

  struct Case {
    testkit::OllamaServerStub::Pull pull;
    std::string want;
  };
  testkit::OllamaServerStub::Pull refused;
  refused.status = 500;
  refused.error_body = R"({"error":"boom"})";
  auto stall = pull_of(Lines{{{"status", "pulling manifest"}}});
  stall.stall = true;
  // An error line ends the pull with its own text. A stream that closes without a success line has
  // ended early, and one that stays open in silence has stalled.
  std::vector<Case> cases = {
      {pull_of(Lines{{{"status", "pulling manifest"}}, {{"error", "pull model manifest: file does not exist"}}}),
       "pull model manifest: file does not exist"},
      {pull_of(Lines{{{"status", "pulling manifest"}}}), "ended early"},
      {refused, "HTTP 500"},
      {stall, "stalled"},
  };
  for (auto& c : cases) {
    auto outcome = run(c.pull);
    ASSERT_FALSE(outcome) << c.want;
    EXPECT_EQ(outcome.error(), c.want);
  }
  // A line that is no JSON is passed over.
  testkit::StubServer raw;
  testkit::Reply lines;
  lines.chunked = true;
  // The success line is split over two chunks, so the reader has to collect bytes up to the
  // newline before it parses them.
  lines.chunks = {"not json\n{\"status\":\"succ", "ess\"}\n"};
  raw.script("POST", "/api/pull", lines);
  EXPECT_TRUE(sharded::pull_model({"m", {}, raw.base_url(), tmp.path()}, {}));
}

// The digest phase fills 80 to 90 and the upload 90 to 99, rounded down: 500 of 1000 gives 85 and,
// from 94.5, 94. More bytes than the total stay at the upper end. With a total of 0, no bytes give
// the lower end and any byte the upper, without a division by zero.
TEST(Progress, StreamPhasesScaleIntoTheirBands) {
  struct Case {
    std::uint64_t total, done;
    unsigned digest, upload;
  };
  for (const auto& c : std::vector<Case>{{1000, 0, 80, 90}, {1000, 500, 85, 94}, {1000, 1000, 90, 99},
                                         {1000, 5000, 90, 99}, {0, 0, 80, 90}, {0, 1, 90, 99}}) {
    EXPECT_EQ(sharded::progress_80_90(c.total, c.done), c.digest) << c.total << "/" << c.done;
    EXPECT_EQ(sharded::progress_90_99(c.total, c.done), c.upload) << c.total << "/" << c.done;
  }
}

TEST_F(ShardedModel, StartPreparationRunsInTheBackgroundAndShowsTheModelMeanwhile) {
  // The hub's address comes from the endpoint table, which a test points at its stub.
  net::endpoints::ScopedOverride hub_at("model_hub", hub.base_url());
  // Must come after the override, because the default for hub_base is looked up in the table when
  // the object is created.
  PreparationPlace from_table;
  from_table.data_dir = tmp.path();
  start_preparation(preparation, ollama.base_url(), kModel, parts, from_table);
  // The record is set before start_preparation returns, so an empty record here means that the run
  // has ended, not that it has yet to begin.
  ASSERT_TRUE(testkit::wait_for([&] { return !preparation->preparing(); }));
  EXPECT_TRUE(preparation->take_prepared());
  EXPECT_FALSE(ollama.created_from(kLocal).empty());
}

}  // namespace
}  // namespace velk::mesh::host
