/*
 * Checks how the host's offer is worked out from the catalogue and from the models the local
 * server has installed. The fixture stands in for the surroundings: a stub server answers for the
 * models, and the functions in env read the fixture's fields. A test edits those fields, calls
 * refresh(env) and reads the result from the book and from the list of started preparations. The
 * recording env.start downloads nothing and opens no preparation record.
 */
#include "mesh/host/offer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "testkit/ollama_server_stub.hpp"
#include "util/test_tempdir.hpp"

namespace velk::mesh::host {
namespace {

// 64 is the length of a SHA-256 digest in hex; the other lengths used below, 63 and 65, miss it by
// one.
std::string hex(char c, std::size_t n = 64) { return std::string(n, c); }

// The first FROM line decides alone: if it names a plain file, a digest on a later FROM line is
// not used. Both the blob path with "sha256-" and the bare "sha256:" form are read, and the digits
// keep their case.
TEST(LocalDigest, OnlyTheFirstFromLineWithExactlySixtyFourHexDigitsCounts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"# comment\nFROM /root/.ollama/models/blobs/sha256-" + hex('a') + "\nPARAMETER x", "sha256:" + hex('a')},
      {"  FROM sha256:" + hex('B'), "sha256:" + hex('B')},
      {"FROM /b/sha256-" + hex('a', 63), ""},
      {"FROM /b/sha256-" + hex('a', 65), ""},
      {"FROM /models/file.gguf\nFROM /b/sha256-" + hex('c'), ""},
      {"TEMPLATE x", ""},
      {"", ""},
  };
  for (const auto& [modelfile, want] : cases) EXPECT_EQ(local_digest_from_modelfile(modelfile), want) << modelfile;
}

class Offer : public ::testing::Test {
 protected:
  testkit::OllamaServerStub ollama;
  util::testing::TempDir tmp;
  std::shared_ptr<OfferBook> book = std::make_shared<OfferBook>();
  std::shared_ptr<Preparation> preparation = std::make_shared<Preparation>();
  // Takes the book and the preparation, so it has to be declared after both, as members are
  // initialised in order of declaration.
  OfferRefresh refresher{book, preparation};
  std::map<std::string, std::string> modelfiles;  // local name -> modelfile
  std::map<std::string, nlohmann::json> capabilities;  // local name -> what the server lists
  // Wrapped into {"models": ...} at each fetch, so a test may change it up to the moment it calls
  // refresh.
  json::Json catalogue = json::Json::array();
  std::chrono::system_clock::time_point now{std::chrono::hours(500'000)};
  int ensure_calls = 0;
  std::optional<std::string> ensure_error;
  std::vector<std::string> started;
  OfferEnv env;

  void SetUp() override {
    ollama.on("POST", "/api/show", [this](const testkit::RecordedRequest& req) {
      auto it = modelfiles.find(req.json().value("model", ""));
      // A model that was never installed is answered with 404.
      if (it == modelfiles.end()) return testkit::json_reply({{"error", "model not found"}}, 404);
      nlohmann::json shown = {{"modelfile", it->second}};
      // The key is left out entirely when a test sets no capabilities, which is how a server that
      // does not list them looks.
      if (auto caps = capabilities.find(it->first); caps != capabilities.end()) shown["capabilities"] = caps->second;
      return testkit::json_reply(shown);
    });
    env.ensure_local_server = [this]() -> std::expected<void, std::string> {
      // Counted before the error is returned, so failed attempts are included and a skipped check
      // shows as an unchanged count.
      ++ensure_calls;
      if (ensure_error) return std::unexpected(*ensure_error);
      return {};
    };
    env.fetch_catalogue = [this]() -> std::expected<json::Json, std::string> { return json::Json{{"models", catalogue}}; };
    env.ollama_base = ollama.base_url();
    // Both memory figures are far above what the catalogue entries need, so memory decides nothing
    // until a test lowers it.
    env.memory_mb = [] { return std::pair<std::uint64_t, std::uint64_t>{1'000'000, 1'000'000}; };
    // Free disk space is unknown by default, and the choice of a model to prepare must still work
    // then.
    env.free_disk = [] { return std::optional<std::uint64_t>(); };
    // The log does not exist until a test writes it; a missing log does not hinder a refresh.
    env.log_paths = {tmp.path() / "server.log"};
    env.now = [this] { return now; };
    env.start = [this](std::string, std::string model, std::vector<sharded::Part>) { started.push_back(model); };
  }
  void install(const std::string& name, const std::string& modelfile) {
    // set_models takes the whole list, so the names already there are collected first and the new
    // one is added at the end.
    auto models = ollama.model_names();
    std::vector<nlohmann::json> tags;
    for (const auto& n : models) tags.push_back(testkit::OllamaServerStub::tags_model(n));
    tags.push_back(testkit::OllamaServerStub::tags_model(name));
    ollama.set_models(tags);
    modelfiles[name] = modelfile;
  }
  std::vector<std::string> offered_ids() const {
    std::vector<std::string> ids;
    for (const auto& m : book->offered()) ids.push_back(m.id);
    return ids;
  }
};

TEST_F(Offer, OffersOnlyInstalledModelsInTheListedVersion) {
  // Each entry tries one rule. "LLaMA3:latest" must find the installed "llama3", so case and the
  // latest tag do not matter. A context of -1 or of text falls back to 8192, and a vision flag
  // that is text counts as false. "hf.co/o/M:Q4" is installed under the local name "velk-m-q4".
  // The bare 5 at the end is no model entry and is passed over.
  catalogue = json::Json::parse(R"([
    {"id": "LLaMA3:latest", "digest": "sha256:)" + hex('a') + R"(", "context": 4096, "vision": true},
    {"id": "short", "digest": ""},
    {"id": "mismatch", "digest": "sha256:)" + hex('b') + R"("},
    {"id": "negative", "digest": "sha256:)" + hex('d') + R"(", "context": -1},
    {"id": "texty", "digest": "sha256:)" + hex('e') + R"(", "context": "4096", "vision": "yes"},
    {"id": "hf.co/o/M:Q4", "parts": [{"file": "m-00001-of-00001.gguf", "sha256": ")" + hex('0') + R"(", "size": 1}]},
    {"id": "absent", "digest": "sha256:)" + hex('9') + R"("},
    5])");
  install("llama3", "FROM /blobs/sha256-" + hex('a'));
  // With 63 digits the modelfile yields no digest. The catalogue's digest is empty as well, and
  // two empty values must not count as a match.
  install("short", "FROM /blobs/sha256-" + hex('1', 63));
  install("mismatch", "FROM /blobs/sha256-" + hex('c'));
  install("negative", "FROM /blobs/sha256-" + hex('d'));
  install("texty", "FROM /blobs/sha256-" + hex('e'));
  install("velk-m-q4", "FROM /blobs/sha256-" + hex('f'));
  ASSERT_TRUE(refresher.refresh(env));

  auto offered = book->offered();
  ASSERT_EQ(offered_ids(), (std::vector<std::string>{"LLaMA3:latest", "negative", "texty"}));
  // The name is what the local server calls the model, while the id keeps the catalogue's
  // spelling.
  EXPECT_EQ(offered[0].name, "llama3");
  EXPECT_EQ(offered[0].digest, "sha256:" + hex('a'));
  EXPECT_EQ(offered[0].context, 4096u);
  EXPECT_TRUE(offered[0].vision);
  EXPECT_EQ(offered[1].context, 8192u);
  EXPECT_EQ(offered[2].context, 8192u);
  EXPECT_FALSE(offered[2].vision);
  // The catalogue lists checksums of the parts, not of the joined file, so there is nothing to
  // compare with. The model is therefore reported as prepared, with the digest found locally.
  EXPECT_EQ(book->prepared(), (std::vector<std::pair<std::string, std::string>>{{"hf.co/o/M:Q4", "sha256:" + hex('f')}}));
  // The six are llama3, short, mismatch, negative, texty and velk-m-q4; "absent" is not installed
  // and causes no request.
  EXPECT_EQ(ollama.show_requests().size(), 6u) << "one show per installed match";
  EXPECT_EQ(started, std::vector<std::string>{"mismatch"}) << "an outdated installed model is prepared first";

  // A selection offers only its models; the assembled parted model still counts as prepared.
  env.mesh_models = {"negative"};
  preparation->begin("mismatch");  // one runs already: no second start
  ASSERT_TRUE(refresher.refresh(env));
  EXPECT_EQ(offered_ids(), std::vector<std::string>{"negative"});
  EXPECT_EQ(book->prepared().size(), 1u);
  // Still the one start from the first refresh, since the open preparation holds back a second.
  EXPECT_EQ(started.size(), 1u);
}

// Whether an offered model takes pictures is what the local server says of it; the catalogue's
// flag only stands in when the server lists no capabilities.
TEST_F(Offer, PicturesAreOfferedAsTheLocalModelSaysOfItself) {
  struct Case {
    const char* id;
    bool catalogue_vision;
    std::optional<nlohmann::json> capabilities;
    bool offered_vision;
  };
  // Where the server lists capabilities they win in both directions: llama3 gains pictures against
  // the catalogue and gemma3 loses them. The last two rows have no list, so the catalogue's flag
  // goes through unchanged.
  const Case cases[] = {
      {"llama3", false, nlohmann::json{"completion", "vision"}, true},
      {"gemma3", true, nlohmann::json{"completion", "tools"}, false},
      {"older", true, std::nullopt, true},
      {"plain", false, std::nullopt, false},
  };
  // Each model gets its own digest, made of the letters a to d, so none can match by another's
  // digest.
  char digit = 'a';
  for (const Case& c : cases) {
    const std::string digest = hex(digit++);
    catalogue.push_back({{"id", c.id}, {"digest", "sha256:" + digest}, {"vision", c.catalogue_vision}});
    install(c.id, "FROM /blobs/sha256-" + digest);
    if (c.capabilities) capabilities[c.id] = *c.capabilities;
  }
  ASSERT_TRUE(refresher.refresh(env));
  const auto offered = book->offered();
  ASSERT_EQ(offered.size(), std::size(cases));
  // Comparing by index relies on the offer keeping the catalogue's order.
  for (std::size_t i = 0; i < offered.size(); ++i) EXPECT_EQ(offered[i].vision, cases[i].offered_vision) << cases[i].id;
}

// The first failure stores its time. Ten minutes later the refresh fails from memory: the detail
// is empty and the server check is not called again. At 10 + 50 = 60 minutes the hour is over, the
// check runs a second time, and its success clears the stored time.
TEST_F(Offer, AMissingLocalServerGivesAnHourOfQuiet) {
  ensure_error = "ollama not installed";
  EXPECT_EQ(refresher.refresh(env).error(), (OfferFailure{"no_ollama", "ollama not installed"}));
  EXPECT_EQ(book->no_ollama_since(), now);
  now += std::chrono::minutes(10);
  EXPECT_EQ(refresher.refresh(env).error(), (OfferFailure{"no_ollama", ""}));
  EXPECT_EQ(ensure_calls, 1);
  now += std::chrono::minutes(50);
  ensure_error.reset();
  ASSERT_TRUE(refresher.refresh(env));
  EXPECT_EQ(ensure_calls, 2);
  EXPECT_FALSE(book->no_ollama_since());
}

// One good refresh fills the book, then each failure is set up in turn and undone before the next.
// The offer of "m" must survive them.
TEST_F(Offer, FailuresKeepThePreviousOfferAndNameTheirCause) {
  catalogue = json::Json::parse(R"([{"id": "m", "digest": "sha256:)" + hex('a') + R"("}])");
  install("m", "FROM /b/sha256-" + hex('a'));
  ASSERT_TRUE(refresher.refresh(env));
  ASSERT_EQ(offered_ids(), std::vector<std::string>{"m"});

  // A server configuration in the log with debugging switched on makes the refresh fail with
  // "ollama_log".
  std::ofstream(tmp.path() / "server.log") << "msg=\"server config\" env=\"map[OLLAMA_DEBUG:1]\"\n";
  EXPECT_EQ(refresher.refresh(env).error(), (OfferFailure{"ollama_log", ""}));
  // Opening the stream truncates the file, so this line replaces the earlier one, and the value
  // false lets the refresh go on.
  std::ofstream(tmp.path() / "server.log") << "msg=\"server config\" env=\"map[OLLAMA_DEBUG:false]\"\n";

  env.fetch_catalogue = []() -> std::expected<json::Json, std::string> { return std::unexpected("cloud_unreachable"); };
  EXPECT_EQ(refresher.refresh(env).error(), (OfferFailure{"error", "cloud_unreachable"}));
  EXPECT_EQ(offered_ids(), std::vector<std::string>{"m"});

  env.fetch_catalogue = [this]() -> std::expected<json::Json, std::string> { return json::Json{{"models", catalogue}}; };
  std::string running = env.ollama_base;
  {
    // The stub is gone at the end of the block, which leaves an address where nothing answers.
    testkit::StubServer gone;
    env.ollama_base = gone.base_url();
  }
  auto unreachable = refresher.refresh(env);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().code, "no_ollama");
  // The wording comes from the failed connection, so it is only required to be there.
  EXPECT_FALSE(unreachable.error().detail.empty());
  EXPECT_EQ(offered_ids(), std::vector<std::string>{"m"});

  env.ollama_base = running;
  // "models" is text here and not a list. That counts as an empty catalogue and not as a failure,
  // so this refresh succeeds and empties the book.
  env.fetch_catalogue = []() -> std::expected<json::Json, std::string> { return json::Json{{"models", "none"}}; };
  ASSERT_TRUE(refresher.refresh(env));
  EXPECT_TRUE(book->offered().empty());
  EXPECT_TRUE(book->prepared().empty());
}

// The strongest model that passes the checks is chosen. "big" needs 40 GB with 30 GB free,
// "failed" has a fresh failure on record, and so "small" is started despite its strength of 1.
TEST_F(Offer, ChoiceWeighsDiskMemoryAndRecentFailures) {
  catalogue = json::Json::parse(R"([
    {"id": "big", "digest": "sha256:)" + hex('a') + R"(", "size": 40000000000, "strength": 9},
    {"id": "failed", "digest": "sha256:)" + hex('b') + R"(", "size": 1000, "strength": 8},
    {"id": "small", "digest": "sha256:)" + hex('c') + R"(", "size": 1000, "strength": 1}])");
  env.free_disk = [] { return std::optional<std::uint64_t>(30'000'000'000); };
  preparation->record_failure("failed");
  ASSERT_TRUE(refresher.refresh(env));
  EXPECT_EQ(started, std::vector<std::string>{"small"});
  // The first start opened no preparation record, so it is the missing memory, not a running
  // preparation, that prevents a second start here.
  env.memory_mb = [] { return std::pair<std::uint64_t, std::uint64_t>{0, 0}; };
  ASSERT_TRUE(refresher.refresh(env));
  EXPECT_EQ(started.size(), 1u) << "no video memory: nothing fits";
}

TEST(OfferHelpers, MemoryAndModelsFolder) {
  // One GB counts as 1024 MB, so 7.5 gives 7680. Negative input gives 0, and a value too large for
  // 64 bits is held at the maximum, because converting it directly would be undefined.
  EXPECT_EQ(gb_to_mb(7.5), 7680u);
  EXPECT_EQ(gb_to_mb(-1), 0u);
  EXPECT_EQ(gb_to_mb(1e30), std::numeric_limits<std::uint64_t>::max());
  std::map<std::string, std::string> vars = {{"HOME", "/home/u"}};
  // The lookup is passed in as a function, so the test does not touch the environment of the
  // process.
  auto env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  EXPECT_EQ(local_models_dir(env), std::filesystem::path("/home/u/.ollama/models"));
  // OLLAMA_MODELS takes precedence over the folder below HOME, which is still set here.
  vars["OLLAMA_MODELS"] = "/srv/models";
  EXPECT_EQ(local_models_dir(env), std::filesystem::path("/srv/models"));
}

}  // namespace
}  // namespace velk::mesh::host
