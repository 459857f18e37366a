/*
 * Runs the receipt book on real files in a temporary folder and against a poster that answers from
 * memory, so the tests can compare exact bytes on disk and exact bodies sent. A test fills the
 * book through put and add_claim, runs an upload with a prepared answer, then checks what stayed
 * in memory, in the files, or in a second book loaded from the same folder. The clock is fixed, so
 * an entry's age is exact to the second. The last test pairs the book with a HostStatus, whose
 * earned sum depends on what the book held before each new receipt.
 */
#include "mesh/receipt_book/receipt_book.hpp"
#include "mesh/receipt_book/host_status.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "util/test_tempdir.hpp"

namespace velk::mesh::host {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr std::int64_t kNow = 1'000'000'000;

// Binary mode keeps the bytes as written, since the tests compare whole files. A file that does
// not open reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Chat, token counts and signatures are the same in every receipt, so two of them differ only by
// the arguments. The signatures are plain words: these tests need a book that keeps them without
// checking them.
SignedReceipt signed_receipt(std::string reservation, std::uint32_t seq, std::int64_t ts, std::int64_t cost = 1) {
  return SignedReceipt{Receipt{std::move(reservation), "c", seq, 10, 20, cost, ts}, "host", "hs", "buyer", "bs"};
}

// The sequence number is fixed at 1, so two claims of one reservation differ only in their time.
Receipt claim(std::string reservation, std::int64_t ts) { return Receipt{std::move(reservation), "c", 1, 1, 1, 1, ts}; }

// The cloud's receipt route as a poster: records what it was sent, answers what the test says.
struct FakeCloud {
  std::vector<std::pair<std::string, Json>> sent;
  // The default is a success that names nothing as booked.
  std::expected<Json, std::string> answer = Json::object();
  std::function<void()> during;  // runs while the request is "in flight"
  CloudPoster poster() {
    // The answer is read at call time, so a test may change it between two uploads with the same
    // poster. The lambda holds a pointer to this object, which has to outlive it.
    return [this](std::string_view path, const Json& body) -> std::expected<Json, std::string> {
      sent.emplace_back(std::string(path), body);
      // Runs on the uploading thread after the body was recorded and before the answer. A hook
      // that calls put or add_claim would hang here if the book kept its mutexes locked across the
      // request.
      if (during) during();
      return answer;
    };
  }
};

struct Book : ::testing::Test {
  util::testing::TempDir dir;
  std::int64_t now = kNow;
  // Declared after dir and now because it uses both: members are built in this order and destroyed
  // in reverse, so the folder outlasts the book.
  ReceiptBook book{ReceiptBook::Options{dir.path(), [this] { return now; }}};
  std::vector<std::string> live;
  std::function<std::vector<std::string>()> live_ids = [this] { return live; };

  // The ids come in the order of the book's map, sorted by reservation, not in the order of the
  // puts.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& r : book.receipts()) out.push_back(r.receipt.reservation);
    return out;
  }
};

TEST_F(Book, WritesEveryChangeAndSurvivesARestart) {
  // Storing an empty book still creates both files, each holding an empty array.
  ASSERT_TRUE(book.store());
  EXPECT_EQ(read_file(dir.path() / "mesh-receipts.json"), "[]");
  EXPECT_EQ(read_file(dir.path() / "mesh-claims.json"), "[]");

  book.put(signed_receipt("r2", 1, kNow));
  book.put(signed_receipt("r1", 1, kNow));
  book.put(signed_receipt("r1", 2, kNow, 5));  // the later receipt of r1 replaces the earlier
  book.add_claim(claim("r3", kNow));
  // No store() is called here: put saves at once by default. r2 was put first but is listed
  // second, because the map sorts by id. The comparison is on text, so it also fixes the order of
  // the fields in the file.
  EXPECT_EQ(read_file(dir.path() / "mesh-receipts.json"),
            R"([{"receipt":{"reservation":"r1","chat":"c","seq":2,"prompt":10,"answer":20,"cost":5,"ts":1000000000},)"
            R"("host":"host","host_sig":"hs","buyer":"buyer","buyer_sig":"bs"},)"
            R"({"receipt":{"reservation":"r2","chat":"c","seq":1,"prompt":10,"answer":20,"cost":1,"ts":1000000000},)"
            R"("host":"host","host_sig":"hs","buyer":"buyer","buyer_sig":"bs"}])");
  EXPECT_EQ(read_file(dir.path() / "mesh-claims.json"),
            R"([{"reservation":"r3","chat":"c","seq":1,"prompt":1,"answer":1,"cost":1,"ts":1000000000}])");
  EXPECT_EQ(book.find("r1")->receipt.seq, 2u);
  EXPECT_FALSE(book.find("r9"));

  ReceiptBook restarted({dir.path(), [] { return kNow; }});
  ASSERT_TRUE(restarted.load());
  EXPECT_EQ(restarted.receipts(), book.receipts());
  EXPECT_EQ(restarted.claims(), book.claims());
  // Loading again adds nothing twice.
  ASSERT_TRUE(restarted.load());
  // Claims are a plain list without a key, so a repeated load has to recognise those it already
  // holds. Receipts are keyed by reservation and cannot double.
  EXPECT_EQ(restarted.claims().size(), 1u);
}

TEST_F(Book, NothingToSendOrSignedOut) {
  FakeCloud cloud;
  auto poster = cloud.poster();
  // With a poster but an empty book nothing is posted. Once a claim is held, a null poster gives
  // signed_out instead, and neither case reaches the cloud.
  EXPECT_EQ(book.upload(&poster, live_ids).kind, UploadResult::Kind::nothing_to_send);
  book.add_claim(claim("r1", kNow));
  EXPECT_EQ(book.upload(nullptr, live_ids).kind, UploadResult::Kind::signed_out);
  EXPECT_TRUE(cloud.sent.empty());
  EXPECT_EQ(book.upload(&poster, live_ids).kind, UploadResult::Kind::done);
  ASSERT_EQ(cloud.sent.size(), 1u);
  EXPECT_EQ(cloud.sent[0].first, "/api/mesh/receipts");
  // The body's keys are in alphabetical order, unlike the field order of the files, and an empty
  // list is sent as [] rather than left out.
  EXPECT_EQ(json::dump(cloud.sent[0].second),
            R"({"claims":[{"answer":1,"chat":"c","cost":1,"prompt":1,"reservation":"r1","seq":1,"ts":1000000000}],)"
            R"("receipts":[],"role":"host"})");
}

TEST_F(Book, FailedUploadChangesNothing) {
  // This receipt is 100 seconds past the keeping time and has no live chat, so a successful upload
  // would drop it. That it stays is due to the failure alone.
  book.put(signed_receipt("r1", 1, kNow - kUnbookedKeepSeconds - 100));
  book.add_claim(claim("r1", kNow));
  const std::string file = read_file(dir.path() / "mesh-receipts.json");
  FakeCloud cloud;
  cloud.answer = std::unexpected(std::string("http_503"));
  auto poster = cloud.poster();
  testing::internal::CaptureStderr();
  auto result = book.upload(&poster, live_ids);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.kind, UploadResult::Kind::failed);
  EXPECT_EQ(result.error, "http_503");
  EXPECT_NE(log.find("[VELK][MESH] Quittungen nicht übertragen: http_503"), std::string::npos) << log;
  EXPECT_EQ(ids(), std::vector<std::string>{"r1"});
  EXPECT_EQ(book.claims().size(), 1u);
  EXPECT_EQ(read_file(dir.path() / "mesh-receipts.json"), file);
}

// Every entry goes in twice, as a receipt and as a claim with the same id and time, so one upload
// shows how the rules for the two differ.
TEST_F(Book, SuccessfulUploadPrunesOnlyWhatTheCloudSettled) {
  const std::int64_t old = kNow - kUnbookedKeepSeconds;  // at the cut-off: given up
  struct Entry {
    const char* id;
    std::int64_t ts;
    bool live;
    bool booked;
    bool stays;
  };
  // The columns are id, time, live, booked and whether the receipt stays. "old" is exactly 259,200
  // seconds old and leaves; "just-recent" is one second younger and stays. A live chat holds a
  // receipt back even when it is booked or too old.
  const Entry entries[] = {
      {"booked", kNow, false, true, false},
      {"booked-live", kNow, true, true, true},
      {"recent", kNow, false, false, true},
      {"just-recent", old + 1, false, false, true},
      {"old", old, false, false, false},
      {"old-live", old - 5, true, false, true},
  };
  std::vector<std::string> booked_ids;
  for (const Entry& e : entries) {
    book.put(signed_receipt(e.id, 1, e.ts));
    book.add_claim(claim(e.id, e.ts));
    if (e.live) live.push_back(e.id);
    if (e.booked) booked_ids.push_back(e.id);
  }
  FakeCloud cloud;
  Json answer = {{"booked", Json::array()}};
  for (const auto& id : booked_ids) answer["booked"].push_back(id);
  answer["booked"].push_back(7);  // not a text: skipped
  cloud.answer = answer;
  auto poster = cloud.poster();
  auto result = book.upload(&poster, live_ids);
  ASSERT_EQ(result.kind, UploadResult::Kind::done);
  EXPECT_EQ(result.booked, booked_ids);

  std::vector<std::string> expected_ids;
  for (const Entry& e : entries)
    if (e.stays) expected_ids.push_back(e.id);
  // The table is in reading order while the book lists by id, so the expected ids are sorted
  // before the comparison.
  std::sort(expected_ids.begin(), expected_ids.end());
  EXPECT_EQ(ids(), expected_ids);
  // Claims leave when booked or too old; a live chat does not hold a claim back.
  std::vector<std::string> claim_ids;
  for (const auto& c : book.claims()) claim_ids.push_back(c.reservation);
  // The claims keep the order in which they were added. Gone are the two booked ones and the two
  // too old, live or not, which makes the 4 below.
  EXPECT_EQ(claim_ids, (std::vector<std::string>{"recent", "just-recent"}));
  EXPECT_EQ(result.claims_removed, 4u);

  // What stayed is on disk and goes out again with the next upload.
  ReceiptBook restarted({dir.path(), [] { return kNow; }});
  // No store() ran after the upload, so a matching second book shows that the upload itself saved
  // what it pruned.
  ASSERT_TRUE(restarted.load());
  EXPECT_EQ(restarted.receipts(), book.receipts());
  EXPECT_EQ(restarted.claims(), book.claims());
  cloud.answer = Json::object();
  book.upload(&poster, live_ids);
  ASSERT_EQ(cloud.sent.size(), 2u);
  // Four receipts go out again: booked-live, recent, just-recent and old-live.
  EXPECT_EQ(cloud.sent[1].second["receipts"].size(), expected_ids.size());
}

TEST_F(Book, AnswerWithoutBookedKeepsClaims) {
  book.add_claim(claim("r1", kNow));
  book.put(signed_receipt("r2", 1, kNow));
  // No "booked" member, a text in place of the list, an array in place of the object, and a bare
  // text: each still counts as a successful upload that booked nothing. The entries are new, so
  // age does not remove them either, and every round starts from the same book.
  for (Json answer : {Json::object(), Json{{"booked", "r1"}}, Json::array(), Json("ok")}) {
    FakeCloud cloud;
    cloud.answer = answer;
    auto poster = cloud.poster();
    EXPECT_EQ(book.upload(&poster, live_ids).kind, UploadResult::Kind::done) << answer.dump();
    EXPECT_EQ(book.claims().size(), 1u) << answer.dump();
    EXPECT_EQ(ids(), std::vector<std::string>{"r2"}) << answer.dump();
  }
}

TEST_F(Book, AReceiptThatArrivesDuringTheUploadStays) {
  book.put(signed_receipt("r1", 1, kNow));
  book.add_claim(claim("r1", kNow));
  FakeCloud cloud;
  cloud.answer = Json{{"booked", {"r1"}}};
  // While the request is out, r1 moves from sequence 1 to 2 and gains a second claim. The cloud's
  // "r1" refers to what was sent, so removal has to compare the whole record; going by the id
  // alone would lose the newer receipt.
  cloud.during = [&] {
    book.put(signed_receipt("r1", 2, kNow, 9));
    book.add_claim(claim("r1", kNow + 1));
  };
  auto poster = cloud.poster();
  auto result = book.upload(&poster, live_ids);
  EXPECT_EQ(result.receipts_removed, 0u);
  ASSERT_TRUE(book.find("r1"));
  EXPECT_EQ(book.find("r1")->receipt.seq, 2u);
  // The claim that was sent left the list; the one dated a second later was not part of the body
  // and stays.
  ASSERT_EQ(book.claims().size(), 1u);
  EXPECT_EQ(book.claims()[0].ts, kNow + 1);
}

TEST_F(Book, UnreadableFilesAreSetAsideNotOverwritten) {
  {
    // Valid JSON, but the receipt lacks most of its fields, which makes the whole file unreadable.
    // Each temporary stream closes at the end of its statement, so both files are complete before
    // load runs.
    std::ofstream(dir.path() / "mesh-receipts.json") << R"([{"receipt":{"reservation":"r1"}}])";
    std::ofstream(dir.path() / "mesh-claims.json") << R"([{"reservation":"r1","chat":"c","seq":1,"prompt":1,"answer":1,"cost":1,"ts":5}])";
  }
  testing::internal::CaptureStderr();
  auto loaded = book.load();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "mesh-receipts.json could not be read and was set aside");
  EXPECT_NE(log.find("[VELK][MESH] mesh-receipts.json unlesbar"), std::string::npos) << log;
  EXPECT_TRUE(book.receipts().empty());
  EXPECT_EQ(book.claims().size(), 1u);  // the readable file still counts

  // The name continues after "damaged-", so the file is found by its prefix. Its content has to be
  // byte for byte what was there before.
  bool kept = false;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("mesh-receipts.json.damaged-"))
      kept = read_file(e.path()) == R"([{"receipt":{"reservation":"r1"}}])";
  EXPECT_TRUE(kept);
  // The put writes a new mesh-receipts.json; the damaged one is already out of its way.
  book.put(signed_receipt("r2", 1, kNow));
  EXPECT_NE(read_file(dir.path() / "mesh-receipts.json").find("\"r2\""), std::string::npos);
}

TEST(ReceiptBookFiles, AFailedWriteKeepsTheBookForTheNextSave) {
  util::testing::TempDir dir;
  const fs::path blocked = dir.path() / "data";
  // A plain file in place of the data folder makes the write fail whatever rights the test runs
  // with.
  std::ofstream(blocked) << "a file where the folder should be";
  ReceiptBook book({blocked, [] { return kNow; }});
  testing::internal::CaptureStderr();
  // put returns nothing, so a failed save shows only in the log while the receipt stays in memory.
  book.put(signed_receipt("r1", 1, kNow));
  auto stored = book.store();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(stored);
  EXPECT_NE(log.find("[VELK][MESH] Quittungen nicht gespeichert: "), std::string::npos) << log;
  ASSERT_EQ(book.receipts().size(), 1u);

  fs::remove(blocked);
  // The folder does not exist at this point, so store has to create it before writing.
  ASSERT_TRUE(book.store());
  ReceiptBook restarted({blocked, [] { return kNow; }});
  ASSERT_TRUE(restarted.load());
  EXPECT_EQ(restarted.receipts(), book.receipts());
}

}  // namespace
}  // namespace velk::mesh::host

namespace velk::mesh::host {
namespace {

TEST(HostStatus, CountsAnswersAndTheRiseOfEachReceipt) {
  util::testing::TempDir dir;
  ReceiptBook book({dir.path(), [] { return kNow; }});
  HostStatus status;
  status.set(true, "", "", {"m1", "m2"});
  status.count_answer();
  status.count_answer();

  struct Step {
    SignedReceipt receipt;
    std::int64_t earned_after;
  };
  const Step steps[] = {
      {signed_receipt("r1", 1, kNow, 5), 5},    // nothing held yet: all of it
      {signed_receipt("r1", 2, kNow, 12), 12},  // the rise over 5
      {signed_receipt("r1", 3, kNow, 12), 12},  // no rise
      {signed_receipt("r1", 4, kNow, 3), 12},   // a lower cost never takes credit away
      {signed_receipt("r2", 1, kNow, -4), 12},  // nothing negative counts
      {signed_receipt("r2", 2, kNow, std::numeric_limits<std::int64_t>::max()),
       std::numeric_limits<std::int64_t>::max()},  // held at the top, no wrap
  };
  for (const Step& s : steps) {
    // The status is told first and the book second, because the rise is measured against the
    // receipt the book still holds: r1 going from 5 to 12 adds 7. After the put, old and new would
    // be the same receipt.
    status.add_earned(book, s.receipt);
    book.put(s.receipt);
    EXPECT_EQ(status.snapshot().earned, s.earned_after) << s.receipt.receipt.reservation << " " << s.receipt.receipt.seq;
  }
  // Setting a new state replaces the reason, detail and models but leaves the counters alone: the
  // 2 answers and the earned sum survive.
  status.set(false, "hot", "GPU 91 °C", {});
  const HostStatusView view = status.snapshot();
  EXPECT_FALSE(view.offering);
  EXPECT_EQ(view.reason, "hot");
  EXPECT_EQ(view.detail, "GPU 91 °C");
  EXPECT_TRUE(view.models.empty());
  EXPECT_EQ(view.answers, 2u);
  EXPECT_EQ(view.earned, std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace velk::mesh::host
