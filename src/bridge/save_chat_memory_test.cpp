// What one save_chat costs in memory, from the body's arrival at the bridge to the file on disk:
// every allocation of this process is counted (the operators below replace the global ones), and
// the highest amount above what was held before the request is compared with the body's size.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <malloc.h>
#include <new>

#include "bridge/bridge.hpp"
#include "chats/store.hpp"
#include "commands/chats_commands.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "json/json.hpp"
#include "testkit/raw_connection.hpp"
#include "util/test_tempdir.hpp"

namespace {

std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(std::size_t n) {
  const std::size_t now = g_held.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(malloc_usable_size(p));
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  g_held.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace velk::bridge {
namespace {

// A chat as the window keeps it: many turns with prompts, answers and steps, ~16 MB in all.
std::string big_chat_body(std::size_t turns) {
  std::string body = R"({"chat":{"id":"big-chat","title":"A long conversation","updated":1700000000,"project":"default","turns":[)";
  const std::string answer(6000, 'a');
  for (std::size_t i = 0; i < turns; ++i) {
    if (i > 0) body += ',';
    body += R"({"id":"t)" + std::to_string(i) + R"(","prompt":"Please look at item )" + std::to_string(i) +
            R"( and tell me \"what\" it says.\nThanks!","answer":")" + answer +
            R"(","steps":[{"tool":"run_command","input":"ls -la","output":"total 0\n","ok":true,"ms":12}],)"
            R"("model":"stub-model","cost":0.0012,"created":)" + std::to_string(1700000000 + i) + "}";
  }
  body += "]}}";
  return body;
}

TEST(SaveChatMemory, AChatCostsAtMostTwiceItsBodyFromBridgeToDisk) {
  util::testing::TempDir tmp;
  chats::ChatStore store(tmp.path() / "chats");
  core::AppState state;
  core::Dispatcher dispatcher(state);
  commands::register_chats_commands(dispatcher, commands::ChatsCommandEnv{&store, nullptr});
  BridgeOptions options;
  options.install_event_sink = false;
  Bridge bridge(dispatcher, options);
  ASSERT_TRUE(bridge.start());

  const std::string body = big_chat_body(2600);
  ASSERT_GT(body.size(), 15u << 20);
  httplib::Client client("127.0.0.1", bridge.port());
  client.set_read_timeout(std::chrono::seconds(120));
  client.set_write_timeout(std::chrono::seconds(120));
  const httplib::Headers headers = {{"X-Velk-Token", bridge.token()}};
  // A first save warms what is made once (the store's folder cleaning, the pool's threads).
  ASSERT_TRUE(client.Post("/invoke/save_chat", headers, R"({"chat":{"id":"warm","updated":1}})", "application/json"));

  // The request goes out from the body as it stands (an HTTP client library would copy it into
  // its request first, and that copy is not the program's).
  const std::string head = "POST /invoke/save_chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port()) +
                           "\r\nX-Velk-Token: " + bridge.token() +
                           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  std::string answer;
  answer.reserve(4096);
  g_peak.store(g_held.load());
  const std::size_t before = g_held.load();
  const int fd = testkit::connect_loopback(bridge.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testkit::send_all(fd, head));
  ASSERT_TRUE(testkit::send_all(fd, body));
  char buf[1024];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const std::size_t peak = g_peak.load() - before;
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;

  const double ratio = static_cast<double>(peak) / static_cast<double>(body.size());
  RecordProperty("peak_bytes", std::to_string(peak));
  RecordProperty("body_bytes", std::to_string(body.size()));
  std::cout << "save_chat of " << body.size() << " bytes: " << peak << " bytes at the peak (" << ratio << "x)\n";
  EXPECT_LE(ratio, 2.0);

  // The file holds the chat as the store writes it: compact, members sorted by name.
  std::ifstream in(tmp.path() / "chats" / "big-chat.json", std::ios::binary);
  const std::string saved((std::istreambuf_iterator<char>(in)), {});
  auto sent = json::parse(body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(saved, json::dump((*sent)["chat"]));
}

}  // namespace
}  // namespace velk::bridge
