/*
 * Builds synthetic GGUF parts in memory with Part and checks how the planner, the writer and the
 * header reader treat them. The merge tests write parts to a temporary directory, plan with merge,
 * follow the plan with write_merged and read the result back, so planned offsets are compared with
 * real bytes. The bounds tests skip the disk and feed crafted or randomly damaged headers to
 * read_header_from through a MemoryReader. Refusals are compared by exact message text, so
 * rewording an error in the reader breaks these tests.
 */
#include "gguf_merge/gguf.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "gguf_merge/test_gguf.hpp"
#include "util/test_tempdir.hpp"

// Declared by hand because gguf.hpp does not offer it; the definition is in gguf_fuzz.cpp, which
// has to be linked into this test program.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace velk::gguf_merge {
namespace {

namespace fs = std::filesystem;

using namespace testing;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class GgufMerge : public ::testing::Test {
 protected:
  util::testing::TempDir tmp;
  fs::path write(const std::string& name, const std::string& bytes) {
    auto p = tmp.path() / name;
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the path is handed to a reader.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path write(const std::string& name, const Part& part) { return write(name, part.bytes()); }
};

TEST_F(GgufMerge, TwoPartsMergeIntoOneValidFileWithoutTheSplitKeys) {
  Part first;
  first.text("general.name", "tiny");
  first.u16("split.no", 0);
  first.u16("split.count", 2);
  first.u16("split.tensors.count", 3);
  first.u32("split", 7);  // no dot: not a split key
  first.u32("general.alignment", 64);
  first.alignment = 64;
  first.tensors = {{"a.weight", {2, 3}, 0, std::string(24, 'A')}, {"b.weight", {5}, 1, std::string(10, 'B')}};
  // This part has no alignment key and is laid out at the default 32, so the 64 expected below can
  // come only from the first part.
  Part second;
  second.text("general.name", "ignored");
  second.u16("split.no", 1);
  second.tensors = {{"c.weight", {4, 4, 2}, 0, std::string(70, 'C')}};
  auto p1 = write("m-00001-of-00002.gguf", first);
  auto p2 = write("m-00002-of-00002.gguf", second);

  auto plan = merge({p1, p2});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->alignment, 64u);
  EXPECT_EQ(plan->header.size() % 64, 0u);
  ASSERT_EQ(plan->copies.size(), 3u);
  EXPECT_EQ(plan->copies[0].dest_offset, 0u);
  EXPECT_EQ(plan->copies[1].dest_offset, 64u) << "the 24 bytes of a.weight and their padding to 64";
  EXPECT_EQ(plan->copies[2].part, 1u);
  EXPECT_EQ(plan->copies[2].dest_offset, 128u);
  // The last copy's length is taken from the plan, as no following tensor marks its end; 128 is
  // two 64-byte slots, for a.weight and b.weight.
  EXPECT_EQ(plan->total, plan->header.size() + 128 + plan->copies[2].bytes);

  auto out = tmp.path() / "merged.gguf";
  ASSERT_TRUE(write_merged(*plan, out));
  EXPECT_EQ(fs::file_size(out), plan->total);
  auto merged = read_header(out);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(merged->version, 3u);
  EXPECT_EQ(merged->alignment, 64u);
  std::vector<std::string> keys;
  for (const auto& m : merged->metadata) keys.push_back(m.key);
  // The exact list also proves that the second part's general.name was dropped and that the first
  // part's key order was kept.
  EXPECT_EQ(keys, (std::vector<std::string>{"general.name", "split", "general.alignment"}));
  ASSERT_EQ(merged->tensors.size(), 3u);
  EXPECT_EQ(merged->tensors[0].name, "a.weight");
  EXPECT_EQ(merged->tensors[2].name, "c.weight");
  EXPECT_EQ(merged->tensors[2].dims, (std::vector<std::uint64_t>{4, 4, 2}));
  std::string bytes = read(out);
  for (const auto& t : merged->tensors) {
    EXPECT_EQ(t.offset % 64, 0u);
    // The lengths are the unpadded data sizes, because a tensor's size in the header may include
    // the padding behind it.
    std::string data = bytes.substr(merged->data_start + t.offset, t.name == "a.weight" ? 24 : t.name == "b.weight" ? 10 : 70);
    EXPECT_EQ(data, std::string(data.size(), static_cast<char>(std::toupper(t.name[0])))) << t.name;
  }
  EXPECT_EQ(bytes.substr(merged->data_start + 24, 40), std::string(40, '\0')) << "a zero gap after a.weight";
}

TEST_F(GgufMerge, ASinglePartMergesIntoItselfWithoutSplitKeys) {
  Part only;
  only.text("general.name", "solo");
  only.u16("split.count", 1);
  only.tensors = {{"w", {8}, 0, std::string(32, 'w')}};
  auto plan = merge({write("solo.gguf", only)});
  ASSERT_TRUE(plan);
  auto out = tmp.path() / "solo-merged.gguf";
  ASSERT_TRUE(write_merged(*plan, out));
  Part expected = only;
  // Index 1 is split.count, the second entry added. The comparison can be byte for byte because
  // the 32 data bytes exactly fill one alignment step, leaving no question of padding at the end.
  expected.meta.erase(expected.meta.begin() + 1);
  EXPECT_EQ(read(out), expected.bytes());
}

TEST_F(GgufMerge, BrokenPartsEndTheMergeWithTheirText) {
  Part v1;
  v1.version = 1;
  Part dims;
  dims.tensors = {{"w", {1, 1, 1, 1, 1, 1, 1, 1, 1}, 0, "x"}};
  Part ok;
  ok.tensors = {{"w", {4}, 0, std::string(16, 'w')}};
  // The fixed header takes 24 bytes (magic 4, version 4, two counts of 8), so the cut leaves 6 of
  // the 8 bytes of the tensor name's length.
  std::string cut = ok.bytes().substr(0, 30);
  Part pair;
  pair.tensors = {{"w1", {4}, 0, std::string(16, 'w')}, {"w2", {4}, 0, std::string(16, 'v')}};
  // The data section holds 48 bytes: w1's 16, a gap up to 32, then w2's 16. Cutting 28 leaves 20,
  // so w2's offset of 32 lies past the end.
  std::string no_data = pair.bytes().substr(0, pair.bytes().size() - 28);

  struct Case {
    std::vector<fs::path> parts;
    std::string want;
  };
  auto magic = write("magic.gguf", std::string("GGML and more bytes"));
  // The files are written while this table is built; absent.gguf is deliberately not, and it
  // follows a valid part so that the failure comes from the second one.
  const std::vector<Case> cases = {
      {{}, "no parts"},
      {{magic}, magic.string() + " is no GGUF file"},
      {{write("v1.gguf", v1)}, "GGUF version 1 is not supported"},
      {{write("dims.gguf", dims)}, "too many dimensions"},
      {{write("cut.gguf", cut)}, "unexpected end of file"},
      {{write("ok.gguf", ok), tmp.path() / "absent.gguf"}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto plan = merge(c.parts);
    ASSERT_FALSE(plan) << c.want;
    EXPECT_EQ(plan.error(), c.want);
  }
  auto shortened = read_header(write("nodata.gguf", no_data));
  ASSERT_FALSE(shortened);
  EXPECT_EQ(shortened.error(), "tensor offsets out of order") << "the last tensor passes the end of the data";
}

// Header bytes with the given counts and one crafted value after them.
std::string crafted(std::uint64_t tensors, std::uint64_t meta, const std::string& rest) {
  std::string out = "GGUF";
  put<std::uint32_t>(out, 3);
  put(out, tensors);
  put(out, meta);
  return out + rest;
}

TEST(GgufBounds, HostileLengthsAndCountsAreRefusedBeforeAnythingIsAllocated) {
  auto read_from = [](const std::string& bytes) {
    // MemoryReader keeps just a view, so the bytes must outlive it; here the parameter does.
    MemoryReader reader(bytes);
    return read_header_from(reader, "hostile.gguf");
  };
  std::string key;
  put_string(key, "k");
  auto entry = [&](std::uint32_t type, const std::string& value) {
    std::string e = key;
    put(e, type);
    return e + value;
  };
  std::string huge_string;
  put<std::uint64_t>(huge_string, (1ull << 30) + 1);
  std::string long_claim;
  // put writes sizeof(T) bytes, so the explicit type matters: a plain 1000 is an int and would
  // give a four-byte length.
  put<std::uint64_t>(long_claim, 1000);
  long_claim += "short";
  std::string huge_array;
  put<std::uint32_t>(huge_array, 0);
  put<std::uint64_t>(huge_array, (1ull << 32) + 1);
  std::string many_elements;
  put<std::uint32_t>(many_elements, 10);
  // This count passes the array limit that the previous case exceeds, so the refusal has to come
  // from comparing the elements with the bytes left.
  put<std::uint64_t>(many_elements, 1ull << 31);
  std::string nested;
  // Each level costs 12 bytes, so 240 bytes claim 20 levels, well past kMaxArrayDepth.
  for (int i = 0; i < 20; ++i) {
    put<std::uint32_t>(nested, 9);
    put<std::uint64_t>(nested, 1);
  }
  std::string unknown;
  put<std::uint32_t>(unknown, 99);
  put<std::uint64_t>(unknown, 3);

  struct Case {
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {crafted(1ull << 25, 0, ""), "header too large"},
      {crafted(0, 1ull << 25, ""), "header too large"},
      {crafted(0, 1, entry(8, huge_string)), "string too long"},
      {crafted(0, 1, entry(8, long_claim)), "string cut off"},
      {crafted(0, 1, entry(9, huge_array)), "array too long"},
      {crafted(0, 1, entry(9, many_elements)), "unexpected end of file"},
      {crafted(0, 1, entry(9, nested)), "arrays nested too deeply"},
      {crafted(0, 1, entry(9, unknown)), "unknown value type 99"},
      {crafted(0, 1, entry(13, "")), "unknown value type 13"},
      {crafted(16'000'000, 0, ""), "unexpected end of file"},
  };
  for (const auto& c : cases) {
    auto header = read_from(c.bytes);
    ASSERT_FALSE(header) << c.want;
    EXPECT_EQ(header.error(), c.want);
  }
}

TEST(GgufBounds, MutatedHeadersNeverCrashTheReader) {
  Part part;
  part.text("general.name", "fuzz");
  part.u32("general.alignment", 16);
  std::string arr;
  put<std::uint32_t>(arr, 8);
  put<std::uint64_t>(arr, 2);
  put_string(arr, "x");
  put_string(arr, "yy");
  part.meta.emplace_back("tokenizer.tokens", 9, arr);
  part.alignment = 16;
  part.tensors = {{"t0", {2, 2}, 0, std::string(16, 't')}, {"t1", {3}, 1, std::string(12, 'u')}};
  const std::string seed = part.bytes();
  {
    // The undamaged seed must parse; otherwise the mutations would mostly exercise one early
    // refusal.
    MemoryReader reader(seed);
    ASSERT_TRUE(read_header_from(reader, "seed.gguf"));
  }
  // A constant seed makes every run produce the same mutations, so a failing round can be
  // repeated.
  std::mt19937_64 random(20261010);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes = seed;
    int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = random() % bytes.size();
      switch (random() % 4) {
        case 0: bytes[at] = static_cast<char>(random()); break;
        case 1: bytes[at] = static_cast<char>(0xFF); break;
        case 2: bytes.resize(at); break;
        // An insertion shifts everything behind it, so later lengths and counts are read from the
        // wrong bytes.
        default: bytes.insert(at, 1, static_cast<char>(random())); break;
      }
      // Truncating at 0 empties the string, and the next edit would then take a remainder by zero.
      if (bytes.empty()) bytes = "G";
    }
    // The result is ignored, since a mutated header may still be valid; the test fails by
    // crashing.
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
}

}  // namespace
}  // namespace velk::gguf_merge
