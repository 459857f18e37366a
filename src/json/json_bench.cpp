// Throughput of the JSON layer on a document of about 1 MB: a chat-like list of messages.
#include "json/json.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Times the JSON layer on one synthetic chat of roughly a megabyte. make_chat() builds the records
// and document() serialises them once into a text that the parse, dump and record-reading
// benchmarks share. Writing starts from a chat of its own, and float formatting needs no document.
// Setup stays ahead of each timing loop, and the document benchmarks report throughput in bytes.
struct Message {
  std::string id;
  std::string role;
  std::string content;
  std::int64_t created = 0;
  double cost = 0;
  std::optional<std::string> model;
  std::vector<std::string> tags;
  velk::json::Json meta;
};
template <class V>
void fields(V& v, Message& m) {
  v.required("id", m.id);
  v("role", m.role);
  v("content", m.content);
  v("created", m.created);
  v("cost", m.cost);
  v.skip_if_none("model", m.model);
  v("tags", m.tags);
  v("meta", m.meta);
}

struct Chat {
  std::string id;
  std::string title;
  std::vector<Message> messages;
};
template <class V>
void fields(V& v, Chat& c) {
  v.required("id", c.id);
  v("title", c.title);
  v("messages", c.messages);
}

Chat make_chat() {
  Chat chat;
  chat.id = "chat-0001";
  // The quotes and the two-byte UTF-8 character make the string code handle escapes and non-ASCII
  // bytes, not just plain runs.
  chat.title = "Benchmark chat with \"quotes\" and \xc3\xa9";
  std::size_t size = 0;
  // The loop ends on an estimate, not on the real text length: each message counts its content
  // plus a flat 150 bytes for keys and the other fields.
  for (int k = 0; size < 1'000'000; ++k) {
    Message m;
    m.id = "m" + std::to_string(k);
    m.role = k % 2 ? "assistant" : "user";
    m.content = "Line one of message " + std::to_string(k) +
                "\nSome text that goes on for a while, with a tab\there and unicode \xe2\x82\xac. " +
                std::string(static_cast<std::size_t>(100 + k % 200), 'x');
    m.created = 1'700'000'000'000 + k;
    m.cost = 0.000123 * k;
    // Two messages in three leave the model empty, so skip_if_none() omits that key and readers
    // meet objects with differing members.
    if (k % 3 == 0) m.model = "provider/model-" + std::to_string(k % 7);
    m.tags = {"a", "bb", "ccc"};
    // The divisor is k + 1 because k starts at 0; the ratios run 1.0, 0.5, 0.333... and so include
    // long fractions.
    m.meta = velk::json::Json{{"tokens", k * 13}, {"ratio", 1.0 / (k + 1)}, {"ok", k % 5 != 0}};
    size += m.content.size() + 150;
    chat.messages.push_back(std::move(m));
  }
  return chat;
}

const std::string& document() {
  // Built on the first call and kept for the whole run, so callers may hold the reference.
  static const std::string text = velk::json::write_record(make_chat());
  return text;
}

void BM_Parse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto v = velk::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse);

void BM_ParseOrdered(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto v = velk::json::parse_ordered(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseOrdered);

void BM_Dump(benchmark::State& state) {
  const std::string& text = document();
  // Parsed ahead of the loop so that only dump() is timed; value() throws if the parse failed.
  const auto value = velk::json::parse(text).value();
  for (auto _ : state) {
    auto s = velk::json::dump(value);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Dump);

void BM_ReadRecord(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto chat = velk::json::read_record<Chat>(text);
    benchmark::DoNotOptimize(chat);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRecord);

void BM_WriteRecord(benchmark::State& state) {
  const Chat chat = make_chat();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto s = velk::json::write_record(chat);
    // Output sizes are summed here because this benchmark has no input text whose length could be
    // multiplied by the iterations.
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteRecord);

void BM_FormatFloat(benchmark::State& state) {
  double x = 0.1;
  for (auto _ : state) {
    auto s = velk::json::format_float(x);
    benchmark::DoNotOptimize(s);
    // A new value each time keeps the result from resting on the digits of a single number.
    x += 1.37;
  }
}
BENCHMARK(BM_FormatFloat);

}  // namespace
