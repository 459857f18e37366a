// The buyer's tokenizers against the stub cloud: the daily list, the files on disk checked by
// their digest, the download's limits, and the token rule a purchase applies with them.
#include "mesh/buyer/tokens.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "mesh/buyer/purchase.hpp"
#include "mesh/node/test_env.hpp"
#include "mesh/node/tasks.hpp"
#include "shared/digest.hpp"
#include "testkit/mesh_host_stub.hpp"
#include "tokenizer/test_fixture.hpp"

namespace velk::mesh::tokens {
namespace {

using nlohmann::json;
using testkit::MeshHostStub;
using Messages = std::vector<json>;

// The name holds a space and a slash. Here it serves as a key in the stub's lists and as text in
// the log; the file name and the download path are built from the id.
const std::string kModel = "qwen 3/8b";

// Process id plus steady clock ticks keep the folders of parallel test processes apart. The caller
// has to remove the folder.
std::filesystem::path fresh_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             (name + "-" + std::to_string(::getpid()) + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  return dir;
}

// A file that cannot be opened reads as the empty text, so a comparison with real contents fails
// instead of throwing.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(BuyerHex, HexAndDigestHelpers) {
  // Hex says nothing about length: the empty text passes, so the 64-digit rule for ids needs a
  // check of its own.
  EXPECT_TRUE(buyer::is_hex(""));
  EXPECT_TRUE(buyer::is_hex("09afAF"));
  EXPECT_FALSE(buyer::is_hex("0g"));
  EXPECT_FALSE(buyer::is_hex("../x"));
  const std::string bytes = "tokenizer";
  EXPECT_TRUE(buyer::digest_matches(bytes, shared::sha256_hex(bytes)));
  std::string upper = shared::sha256_hex(bytes);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(buyer::digest_matches(bytes, upper)) << "the id is the lowercase digest";
}

// Gives each test a stub cloud that names one tokenizer for kModel and serves its file, an empty
// data folder and a clock moved by hand. The member initialisers run before the constructor body,
// so id_ and file_ are ready when the stub is filled.
class TokenizerCacheTest : public MeshCloudFixture {
 protected:
  TokenizerCacheTest() {
    stub_.with_mesh([&](auto& a) {
      a.tokenizers = {{kModel, id_}};
      a.tokenizer_files[id_] = file_;
    });
  }
  ~TokenizerCacheTest() override {
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the test program.
    std::filesystem::remove_all(data_, ec);
  }
  CacheOptions options() {
    CacheOptions o;
    o.folder = tokenizer_dir(data_);
    // The clock reads now_ at the moment of each call, so adding hours to now_ ages the list of a
    // cache that already exists. It captures the fixture, which must therefore outlive the cache.
    o.now = [this] { return now_; };
    return o;
  }
  CloudAddress cloud() const { return {stub_.base_url(), {}}; }
  std::size_t lists() const { return stub_.count("/api/mesh/tokenizers"); }
  // Counts requests for id_ alone; a download under any other id does not show here.
  std::size_t downloads() const { return stub_.requests_to("/api/mesh/tokenizer/" + id_).size(); }

  std::filesystem::path data_ = fresh_dir("velk-tokens");
  std::string file_ = tokenizer::testing::bytes_only_description();
  // Derived from file_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::string id_ = shared::sha256_hex(file_);
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
};

TEST_F(TokenizerCacheTest, DownloadsVerifiesKeepsAndCountsWithTheCloudsTokenizer) {
  TokenizerCache cache(options());
  EXPECT_EQ(cache.ready(kModel), nullptr) << "nothing is loaded before the first purchase";
  auto tok = cache.prepare(kModel, cloud());
  ASSERT_NE(tok, nullptr);
  // The description yields one token per byte, which makes the counts in these tests simple to
  // work out: "hello" is 5 bytes, so 5 tokens.
  EXPECT_EQ(tok->encode("hello", false)->size(), 5u);
  EXPECT_EQ(read_file(tokenizer_dir(data_) / (id_ + ".json")), file_);
  EXPECT_EQ(cache.ready(kModel), tok);
  EXPECT_EQ(cache.id_of(kModel), id_);

  // Within the day nothing is asked again, and the loaded tokenizer is used as it is.
  now_ += std::chrono::hours(23);
  // Comparing the handles shows that the same loaded object comes back, not an equal one loaded
  // afresh.
  EXPECT_EQ(cache.prepare(kModel, cloud()), tok);
  EXPECT_EQ(lists(), 1u);
  EXPECT_EQ(downloads(), 1u);
  // A model the cloud names no tokenizer for has none.
  EXPECT_EQ(cache.prepare("other", cloud()), nullptr);
  // After a day the list is asked again.
  now_ += std::chrono::hours(2);
  EXPECT_EQ(cache.prepare(kModel, cloud()), tok);
  // 23 + 2 = 25 hours have passed since the first list. The total of 2 also shows that asking for
  // "other" within the day caused no list request.
  EXPECT_EQ(lists(), 2u);
  EXPECT_EQ(downloads(), 1u);

  // Another run finds the file on disk and does not download it.
  TokenizerCache next_run(options());
  // The new cache has nothing in memory, so it reads the list again and then takes the file the
  // first cache wrote, once its digest matches.
  ASSERT_NE(next_run.prepare(kModel, cloud()), nullptr);
  EXPECT_EQ(downloads(), 1u);
}

TEST_F(TokenizerCacheTest, RefusedTokenizersLeaveTheByteRule) {
  struct Case {
    const char* name;
    // Runs after the stub is reset and before the cache is built, so a case may change the cloud's
    // answers or the options.
    std::function<void(CacheOptions&)> arrange;
    std::size_t downloads;
    bool mismatch_logged;
  };
  // Valid JSON, listed below under its own digest: it passes the digest check and fails at the
  // load.
  const std::string garbage = "{\"model\": {\"type\": \"Nothing\"}}";
  const std::string garbage_id = shared::sha256_hex(garbage);
  std::vector<Case> cases = {
      {"an id of 63 digits", [&](CacheOptions&) { stub_.with_mesh([&](auto& a) { a.tokenizers[kModel] = id_.substr(1); }); },
       0, false},
      {"an id that is no hex", [&](CacheOptions&) {
         // Six characters replace the first six of the id, so the length is still 64 and the hex
         // check has to refuse it.
         stub_.with_mesh([&](auto& a) { a.tokenizers[kModel] = "../../" + id_.substr(6); });
       }, 0, false},
      {"a download with another digest", [&](CacheOptions&) {
         // One added space leaves the JSON readable but changes the digest.
         stub_.with_mesh([&](auto& a) { a.tokenizer_files[id_] = file_ + " "; });
       }, 1, true},
      {"a download above the size limit", [&](CacheOptions& o) { o.most_bytes = file_.size() - 1; }, 1, true},
      {"a download that is not found", [&](CacheOptions&) { stub_.with_mesh([&](auto& a) { a.tokenizer_files.clear(); }); },
       1, false},
      {"a file that does not load", [&](CacheOptions&) {
         // The expected count is 0 because this file is requested under garbage_id, while
         // downloads() looks at id_.
         stub_.with_mesh([&](auto& a) {
           a.tokenizers[kModel] = garbage_id;
           a.tokenizer_files[garbage_id] = garbage;
         });
       }, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good file left on disk would satisfy prepare without a download, so each case starts
    // without the folder.
    std::filesystem::remove_all(tokenizer_dir(data_));
    stub_.with_mesh([&](auto& a) {
      a.tokenizers = {{kModel, id_}};
      a.tokenizer_files = {{id_, file_}};
    });
    CacheOptions o = options();
    c.arrange(o);
    // The stub's record of requests grows over the cases, so the difference is what counts.
    const std::size_t before = downloads();
    // A new cache for each case: now_ does not move, so a shared one would keep its first list for
    // the day and miss the changed answers.
    TokenizerCache cache(o);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(cache.prepare(kModel, cloud()), nullptr);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(downloads() - before, c.downloads);
    EXPECT_EQ(log.find("[VELK][MESH] Tokenizer für " + kModel + " passt nicht zur Prüfsumme – Byte-Regel bleibt") !=
                  std::string::npos,
              c.mismatch_logged)
        << log;
    EXPECT_FALSE(std::filesystem::exists(tokenizer_dir(data_) / (id_ + ".json"))) << "nothing unchecked is kept";
    EXPECT_EQ(cache.ready(kModel), nullptr);
  }
}

TEST_F(TokenizerCacheTest, AFileOnDiskWithAnotherDigestIsDownloadedAgain) {
  std::filesystem::create_directories(tokenizer_dir(data_));
  // The temporary stream closes at the end of the statement, so the contents are on disk before
  // prepare reads them. The name is right and the contents are not, which leaves the digest to
  // tell.
  std::ofstream(tokenizer_dir(data_) / (id_ + ".json")) << "{\"tampered\": true}";
  TokenizerCache cache(options());
  ASSERT_NE(cache.prepare(kModel, cloud()), nullptr);
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(read_file(tokenizer_dir(data_) / (id_ + ".json")), file_);
}

TEST_F(TokenizerCacheTest, AFailedOrUnreadableListKeepsTheOldOneAndIsAskedAgain) {
  TokenizerCache cache(options());
  auto tok = cache.prepare(kModel, cloud());
  ASSERT_NE(tok, nullptr);
  // Makes the list stale once for the whole loop. A failed answer does not renew its age, so every
  // later prepare asks again without the clock moving.
  now_ += std::chrono::hours(25);
  const std::vector<std::pair<const char*, std::function<void()>>> faults = {
      {"an error status", [&] { stub_.with_mesh([](auto& a) { a.tokenizers_status = 503; }); }},
      {"a list, not an object", [&] { stub_.with_mesh([](auto& a) { a.tokenizers = json::array({1, 2}); }); }},
      {"an id that is no text", [&] { stub_.with_mesh([](auto& a) { a.tokenizers = {{kModel, 7}}; }); }},
  };
  std::size_t asked = lists();
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    fault();
    EXPECT_EQ(cache.prepare(kModel, cloud()), tok);
    EXPECT_EQ(lists(), ++asked) << "a failed list is asked for again by the next purchase";
    EXPECT_EQ(cache.id_of(kModel), id_);
    // Repairs the cloud without calling prepare, so the list is still stale when the next fault is
    // set.
    stub_.with_mesh([&](auto& a) {
      a.tokenizers_status = 200;
      a.tokenizers = {{kModel, id_}};
    });
  }
  // A cloud that does not answer at all keeps the old list too.
  TokenizerCache cold(options());
  // This cache never read a list, so a failed request leaves it without one: no tokenizer and no
  // id.
  EXPECT_EQ(cold.prepare(kModel, {"http://127.0.0.1:9", {}}), nullptr);
  EXPECT_EQ(cold.id_of(kModel), std::nullopt);
}

TEST(TokenRule, BoundsAndGrowth) {
  auto tok = std::make_shared<const tokenizer::Tokenizer>(
      *tokenizer::Tokenizer::from_json_text(tokenizer::testing::bytes_only_description()));
  const Messages chat = {{{"role", "user"}, {"content", "hi"}}};
  // "abc" + "de": 5 tokens -> ceil(5.15) + 16; prompt "hi\n": 3 tokens -> ceil(3.09) + 8 + 64.
  auto bounds = count_bounds(tok, "abc", "de", chat);
  EXPECT_EQ(bounds.answer, 22u);
  ASSERT_TRUE(bounds.prompt);
  EXPECT_EQ(*bounds.prompt, 76u);
  const Messages with_image = {{{"role", "user"},
                                {"content", json::array({{{"type", "text"}, {"text", "see"}},
                                                         {{"type", "image_url"}, {"image_url", "x"}}})}}};
  // The text part "see" is not counted on its own; one image removes the bound for the whole
  // prompt.
  EXPECT_FALSE(count_bounds(tok, "abc", "", with_image).prompt) << "an image leaves the prompt to the byte rule";

  Receipt last;
  last.prompt = 100;
  last.answer = 50;
  struct Case {
    std::uint64_t prompt, answer;
    std::optional<std::uint64_t> prompt_bound;
    std::string error;  // empty: accepted
  };
  // The first two columns are new running totals, compared with 100 and 50. Row one grows by 76
  // and 22, exactly the bounds, and passes. In row four both are exceeded and the answer is
  // reported, as it is checked first. Without a prompt bound a growth of 9,900 passes.
  const std::vector<Case> cases = {
      {176, 72, 76, ""},
      {176, 73, 76, "23 answer tokens, counted at most 22"},
      {177, 72, 76, "77 prompt tokens, counted at most 76"},
      {177, 73, 76, "23 answer tokens, counted at most 22"},
      {10'000, 60, std::nullopt, ""},
      {100, 10, 76, ""},  // an answer total that went down counts as no growth here
  };
  for (const auto& c : cases) {
    Receipt next = last;
    next.prompt = c.prompt;
    next.answer = c.answer;
    auto checked = check_token_rule(last, next, TokenBounds{22, c.prompt_bound});
    SCOPED_TRACE(std::to_string(c.prompt) + "/" + std::to_string(c.answer));
    // The text after << is evaluated when the expectation fails, so error() is not called on an
    // accepted result.
    if (c.error.empty())
      EXPECT_TRUE(checked) << checked.error();
    else
      EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
  }
}

// Purchases with the tokenizer cache and the receipt file bound as the program binds them.
class TokenPurchase : public TokenizerCacheTest {
 protected:
  TokenPurchase() {
    mesh_ = std::make_shared<Mesh>(seed_of(7), loopback());
    env_->sign_in(access());
    env_->change([](settings::AppSettings& s) { s.mesh_use = true; });
    mesh_->buyer.set_app(env_);
    // Replaces nothing on disk: the cache and the receipt file share data_, the cache in its own
    // subfolder.
    mesh_->buyer.tokenizers = std::make_shared<TokenizerCache>(options());
    mesh_->buyer.receipt_file = std::make_shared<BuyerReceiptFile>(data_);
    stub_.with_mesh([&](auto& a) { a.providers[kModel] = {host_.provider()}; });
  }
  // Passes the same "chat-t" each time, so successive purchases in a test belong to one
  // conversation.
  std::expected<buyer::Purchase, std::string> buy(const std::string& text) {
    Messages messages = {{{"role", "user"}, {"content", text}}};
    return buyer::complete(mesh_, kModel, messages, json{{"max_tokens", 64}}, std::string("chat-t"));
  }
  std::shared_ptr<ScriptedEnv> env_ = std::make_shared<ScriptedEnv>();
  MeshHostStub host_{stub_.mesh_server_key()};
  std::shared_ptr<Mesh> mesh_;
};

TEST_F(TokenPurchase, AHostChargingMoreTokensThanCountedIsRefusedAndReported) {
  // "Hello from the host." is 20 bytes: the byte rule allows 52 answer tokens, the count 37.
  MeshHostStub::Turn honest;
  // 20 bytes are 20 tokens: ceil(20.6) + 16 = 37, so this turn charges exactly the bound.
  honest.answer_tokens = 37;
  host_.push(honest);
  auto first = buy("one");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(downloads(), 1u);

  MeshHostStub::Turn greedy;
  // One above the count but well below the 52 of the byte rule, so the token rule is what refuses
  // it.
  greedy.answer_tokens = 38;
  // Several are queued so that a further attempt within the same purchase would meet the same
  // charge.
  for (int i = 0; i < 4; ++i) host_.push(greedy);
  ::testing::internal::CaptureStderr();
  auto second = buy("two");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(second);
  EXPECT_NE(log.find("[VELK][MESH] Quittung nicht unterschrieben: 38 answer tokens, counted at most 37"),
            std::string::npos)
      << log;
  // The complaint is posted by the buyer's background worker, so it may arrive after buy has
  // returned.
  ASSERT_TRUE(eventually([&] { return !stub_.mesh().complaints.empty(); }));
  EXPECT_EQ(stub_.mesh().complaints[0]["reason"], "38 answer tokens, counted at most 37");
  // The turn sends its ack after all receipt checks have passed, so the one ack belongs to the
  // first purchase.
  EXPECT_EQ(host_.acks().size(), 1u) << "the greedy receipt was not countersigned";
  EXPECT_EQ(lists(), 1u);
}

TEST_F(TokenPurchase, AStalledDownloadEndsAtItsOwnLimitWithoutTheChatsCallLock) {
  // The download answers only when the test lets it (or the stub stops).
  auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto open = std::make_shared<bool>(false);
  stub_.on_prefix("GET", "/api/mesh/tokenizer/", [gate, open](const testkit::RecordedRequest&) {
    std::unique_lock lock(gate->first);
    // The ten seconds bound the wait, so a test that ends early does not leave the handler blocked
    // for good.
    gate->second.wait_for(lock, std::chrono::seconds(10), [&] { return *open; });
    return testkit::json_reply({{"error", "late"}}, 503);
  });
  CacheOptions o = options();
  o.download_limit = std::chrono::milliseconds(400);
  mesh_->buyer.tokenizers = std::make_shared<TokenizerCache>(o);

  std::atomic<bool> locks_free{true};
  // A second thread has to look at the locks, since buy blocks this one while the download stalls.
  std::thread watcher([&] {
    // If the download never starts, the watcher leaves with locks_free still true; the check of
    // downloads() at the end catches that case.
    if (!eventually([&] { return downloads() == 1; })) return;
    std::lock_guard lock(mesh_->buyer.chat_locks_lock);
    for (auto& [chat, call] : mesh_->buyer.chat_locks) {
      // try_lock does not wait: a failure means somebody holds the call lock. A lock that was
      // taken is given back at once so the purchase can go on.
      if (!call->try_lock()) locks_free = false;
      else call->unlock();
    }
  });
  auto answer = buy("one");
  watcher.join();
  {
    // The flag changes under the mutex the handler waits with; otherwise the change could fall
    // between its test of the flag and its sleep, and the wake-up would be lost.
    std::lock_guard lock(gate->first);
    *open = true;
  }
  gate->second.notify_all();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->text, "Hello from the host.") << "the turn went on with the byte rule";
  EXPECT_EQ(downloads(), 1u);
  EXPECT_TRUE(locks_free) << "no call lock is held while the tokenizer downloads";
}

TEST_F(TokenPurchase, AReceiptStaysOnDiskUntilTheCloudHasIt) {
  stub_.on("POST", "/api/mesh/receipts", [](const testkit::RecordedRequest&) {
    return testkit::json_reply({{"error", "busy"}}, 503);
  });
  auto answer = buy("one");
  ASSERT_TRUE(answer) << answer.error();
  // The worker adds the receipt to the file before it uploads, so once a request has been seen the
  // file can be read.
  ASSERT_TRUE(eventually([&] { return stub_.count("/api/mesh/receipts") >= 1; }));
  const auto file = data_ / kBuyerReceiptsFile;
  auto kept = velk::json::read_record<std::vector<SignedReceipt>>(read_file(file), velk::json::ArrayForm::allowed);
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].receipt.seq, 1u);
  EXPECT_EQ((*kept)[0].buyer, mesh_->node_id);

  // The next run loads it and its first upload delivers it; then the file is empty.
  stub_.serve_mesh();
  // The same seed gives this run the same identity as the buyer named in the stored receipt.
  auto next = std::make_shared<Mesh>(seed_of(7), loopback());
  next->buyer.set_app(env_);
  next->buyer.receipt_file = std::make_shared<BuyerReceiptFile>(data_);
  auto loaded = next->buyer.receipt_file->load();
  ASSERT_TRUE(loaded) << loaded.error();
  // The upload is handed the buyer state, so the loaded receipts must be placed there first.
  next->buyer.receipts = *loaded;
  // Called directly, not through the worker, so the results can be checked without waiting.
  buyer::upload_receipts(next->buyer);
  ASSERT_EQ(stub_.mesh().receipts.size(), 1u);
  EXPECT_EQ(stub_.mesh().receipts[0]["receipt"]["seq"], 1);
  // Delivery empties the list but leaves the file in place, holding an empty array.
  EXPECT_EQ(read_file(file), "[]");
}

}  // namespace
}  // namespace velk::mesh::tokens
