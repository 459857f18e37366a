/*
 * Checks the naming, parsing, hashing and hand-over helpers without any network. The parsing and
 * naming tests compare tables of inputs with exact results, and the digest test works on files in
 * a temporary folder. The channel tests mostly send and receive on one thread, which works only
 * while the queued chunks stay within the capacity; the test of a blocked sender uses a second
 * thread.
 */
#include "mesh/sharded/sharded.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "util/tasks.hpp"
#include "util/test_tempdir.hpp"

namespace velk::mesh::sharded {
namespace {

// The accepted cases fix the edges: the tag may be empty and may hold more colons or slashes. The
// refused ones cover a wrong number of slashes, "..", a missing tag and an unknown host.
TEST(HubReference, AcceptsOnlyTheHubsTwoPrefixesWithOwnerNameAndTag) {
  struct Case {
    std::string model;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const std::vector<Case> cases = {
      {"hf.co/bartowski/Qwen3-32B-GGUF:Q4_K_M", std::pair<std::string, std::string>{"bartowski/Qwen3-32B-GGUF", "Q4_K_M"}},
      {"huggingface.co/owner/name:q8_0", std::pair<std::string, std::string>{"owner/name", "q8_0"}},
      {"hf.co/owner/name:", std::pair<std::string, std::string>{"owner/name", ""}},
      {"hf.co/owner/name:tag:with/more", std::pair<std::string, std::string>{"owner/name", "tag:with/more"}},
      {"hf.co/owner/sub/name:Q4", std::nullopt},
      {"hf.co/owner/..:Q4", std::nullopt},
      {"hf.co/../name:Q4", std::nullopt},
      {"hf.co/owner/name", std::nullopt},
      {"hf.co/name:Q4", std::nullopt},
      {"example.com/owner/name:Q4", std::nullopt},
      {"llama3:8b", std::nullopt},
      {"hf.co/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ref = hub_reference(c.model);
    // An assertion rather than an expectation, because the lines below read c.want, which is empty
    // for refused cases.
    ASSERT_EQ(ref.has_value(), c.want.has_value()) << c.model;
    if (ref) {
      EXPECT_EQ(ref->repo, c.want->first) << c.model;
      EXPECT_EQ(ref->quant, c.want->second) << c.model;
    }
  }
}

// In the long case "velk-" takes 5 of the 120 bytes, so 115 of the 200 letters remain and the tag
// is cut off entirely.
TEST(PartName, IsTheLowerCasedCleanedNameCutTo120Bytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hf.co/bartowski/Qwen3-32B-GGUF:Q4_K_M", "velk-qwen3-32b-gguf-q4_k_m"},
      {"hf.co/owner/name:Q4 K", "velk-name-q4-k"},
      {"hf.co/owner/name:Grün", "velk-name-gr-n"},  // one "-" for the two bytes of ü
      {"owner/plain", "velk-plain-"},
      {"llama3.1:8b", "velk-llama3.1-8b-"},
      {"hf.co/owner/" + std::string(200, 'a') + ":x", "velk-" + std::string(115, 'a')},
  };
  for (const auto& [model, want] : cases) EXPECT_EQ(part_name(model), want) << model;
  EXPECT_EQ(parts_dir("/data", "hf.co/o/N:Q"), std::filesystem::path("/data/mesh-parts/velk-n-q"));
}

// Of five elements two survive: b lacks its digest, c is a string and d has a negative size, while
// the unknown key in e does no harm.
TEST(PartsList, KeepsTheElementsThatReadInTheirOrder) {
  auto entry = json::Json::parse(R"({"parts": [
      {"file": "a.gguf", "sha256": "aa", "size": 10},
      {"file": "b.gguf", "size": 11},
      "c.gguf",
      {"file": "d.gguf", "sha256": "dd", "size": -1},
      {"file": "e.gguf", "sha256": "ee", "size": 12, "extra": true}]})");
  auto parts = parts_list(entry);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].file, "a.gguf");
  EXPECT_EQ(parts[1].file, "e.gguf");
  EXPECT_EQ(parts[1].size, 12u);
  // Three ways to have no list: "parts" is an object, the key is absent, or the entry itself is
  // not an object. Each gives an empty result, not an error.
  EXPECT_TRUE(parts_list(json::Json::parse(R"({"parts": {"file": "a"}})")).empty());
  EXPECT_TRUE(parts_list(json::Json::parse(R"({"id": "x"})")).empty());
  EXPECT_TRUE(parts_list(json::Json::parse("[1]")).empty());
}

// The last refused name, "x..gguf", would stay in the folder but is turned away by the plain
// search for "..". Single dots, as in "a.b.gguf", are allowed.
TEST(PlainFileName, RefusesEverythingThatCouldLeaveThePartsFolder) {
  for (std::string bad : {"", "../x.gguf", "a/b.gguf", "/abs.gguf", "a\\b.gguf", "..", "x..gguf"})
    EXPECT_FALSE(plain_file_name(bad)) << bad;
  for (std::string good : {"model-00001-of-00003.gguf", "x.gguf", "a.b.gguf"}) EXPECT_TRUE(plain_file_name(good)) << good;
}

TEST(MergeWorker, DigestsWholeFilesAndReportsReadErrors) {
  util::testing::TempDir tmp;
  auto empty = tmp.path() / "empty";
  std::ofstream(empty).close();
  // The well-known SHA-256 of no input: an empty file is a valid file, not a read error.
  EXPECT_EQ(merge_worker(empty).value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto abc = tmp.path() / "abc";
  std::ofstream(abc) << "abc";
  EXPECT_EQ(merge_worker(abc).value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Larger than one read block, so the blocks are chained.
  auto big = tmp.path() / "big";
  std::ofstream(big, std::ios::binary) << std::string(kChunkBytes + 3, 'x');
  // The value itself is not compared here, only that a file needing two reads gives a full-length
  // digest different from that of "abc".
  auto twice = merge_worker(big);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->size(), 64u);
  EXPECT_NE(*twice, merge_worker(abc).value());
  auto missing = merge_worker(tmp.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

// The first two writes leave 4 MiB less one byte in the buffer, the third pushes it over and sends
// everything, and "tail" waits for the flush. Two chunks result, which fit into the capacity of 4,
// so no reader is needed while writing.
TEST(UploadWriter, HandsOnWholeChunksAtTheThresholdAndTheRestOnFlush) {
  auto channel = std::make_shared<ChunkChannel>(4);
  UploadWriter writer(channel);
  ASSERT_TRUE(writer.write(std::string(10, 'a')));
  ASSERT_TRUE(writer.write(std::string(kChunkBytes - 11, 'b')));  // one byte short: nothing goes
  ASSERT_TRUE(writer.write(std::string(10 << 20, 'c')));            // over: everything goes as one
  ASSERT_TRUE(writer.write("tail"));
  ASSERT_TRUE(writer.flush());
  ASSERT_TRUE(writer.flush());  // nothing left: no empty chunk
  // Without this close the loop below would wait forever after the second chunk.
  channel->close_producer();
  std::vector<std::size_t> sizes;
  while (true) {
    auto next = channel->receive();
    ASSERT_TRUE(next);
    if (!*next) break;
    sizes.push_back((*next)->size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{kChunkBytes - 1 + (10 << 20), 4}));
}

TEST(UploadWriter, EndsWithUploadEndedOnceTheRequestIsGone) {
  auto channel = std::make_shared<ChunkChannel>(1);
  // A full channel blocks the producer until the consumer goes away.
  ASSERT_TRUE(upload_parts("first", *channel));
  // Needs its own thread, because the single slot is taken and this send cannot return until the
  // channel changes.
  auto blocked = std::async(std::launch::async, [&] { return upload_parts("second", *channel); });
  // A timeout is the wanted outcome: the sender is still waiting after 50 ms.
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  channel->close_consumer();
  auto outcome = blocked.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "upload ended");
  UploadWriter writer(channel);
  // Exactly kChunkBytes reaches the threshold, so write sends at once and meets the closed
  // channel; a shorter write would only be buffered and succeed.
  auto later = writer.write(std::string(kChunkBytes, 'x'));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "upload ended");
}

// Closing with an error must not lose what was queued before it: "one" still comes out, and only
// the next receive reports "merge failed".
TEST(ChunkChannel, TheProducersErrorFollowsTheQueuedChunks) {
  ChunkChannel channel(4);
  ASSERT_TRUE(channel.send("one"));
  channel.close_producer("merge failed");
  auto first = channel.receive();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "one");
  auto second = channel.receive();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "merge failed");
}

}  // namespace
}  // namespace velk::mesh::sharded
