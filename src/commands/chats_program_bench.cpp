// The window's chat list in the running program: build/velk-testing started headless with a home
// whose data folder holds 5,000 chats (as a synchronised or copied data folder brings them, about
// 3.6 KB each), and list_chats sent over the bridge the way the window sends it (its token, and
// the encodings a browser accepts). The program is started twice: "fresh_first_ms" is the first
// listing of the first start, when the program never saw the folder; the program then ends once
// the index of the chat listing is beside the folder (or after 20 s without one, for a build that
// keeps none: "indexed" says which), and is started again, as every later start of the user's
// program is. "first_ms" is that second start's first listing, "median_ms" and "max_ms" those
// after; "rss_added_mb" is how much the program's resident memory grew over the listings and
// "peak_added_mb" its highest mark above where it stood before (goals: at most 300 ms a call, at
// most 30 MB added). VELK_BENCH_PROGRAM names another build to measure instead.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <brotli/decode.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "chats/list_index.hpp"
#include "process/program_harness.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace testing = velk::app::testing;

constexpr int kChats = 5000;
constexpr int kCalls = 10;

json chat(int n) {
  json turns = json::array();
  for (int t = 0; t < 4; ++t)
    turns.push_back({{"answer", std::string(760, static_cast<char>('a' + t))},
                     {"id", fmt::format("t{}-{}", n, t)},
                     {"prompt", fmt::format("Question {} of chat {}: what do the prices of the shops look like?", t, n)},
                     {"status", "completed"},
                     {"ts", 1'700'000'000'000 + n * 10 + t}});
  return {{"id", fmt::format("chat-{}", n)}, {"project", "default"}, {"title", fmt::format("Prices {}", n)},
          {"turns", turns}, {"updated", 1'700'000'000'000 + n}};
}

// A line of /proc/<pid>/status in MiB ("VmRSS", "VmHWM"); negative when unreadable.
double status_mib(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  return -1;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

class Program : public testing::ProgramFixture {
 public:
  void TestBody() override {}
  ~Program() override { TearDown(); }

  fs::path folder() const { return home_ / ".velk" / "chats"; }

  bool make_chats() {
    make_home("velk-chats-bench");
    if (home_.empty()) return false;
    fs::create_directories(folder());
    for (int i = 0; i < kChats; ++i) std::ofstream(folder() / fmt::format("chat-{}.json", i)) << chat(i).dump();
    return true;
  }

  bool start() {
    const char* other = std::getenv("VELK_BENCH_PROGRAM");
    const std::string program = other != nullptr && *other != '\0' ? other : VELK_BINARY;
    const std::size_t printed = testing::read_file(stdout_path()).size();
    pid = spawn({program, "--headless"}, env_, stdout_path());
    if (pid <= 0) return false;
    auto found = page_address(printed);
    if (!found) return false;
    page = *found;
    // The program's start is over once it answers.
    return testing::invoke(page, "get_app_info").is_object();
  }

  // Whether the index beside the folder holds every chat, waiting at most `limit` for it.
  bool indexed(std::chrono::seconds limit) {
    return testing::wait_until(
        [&] {
          struct stat st {};
          if (::stat(folder().c_str(), &st) != 0) return false;
          const auto records = velk::chats::parse_list_index(
              testing::read_file(velk::chats::list_index_path(folder())),
              {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
          return records && records->size() == static_cast<std::size_t>(kChats);
        },
        limit, std::chrono::milliseconds(50));
  }

  bool stop() {
    if (::kill(pid, SIGTERM) != 0) return false;
    return testing::wait_exit(pid, std::chrono::seconds(60)) >= 0;
  }

  // One listing as the window asks for it (its token, the encodings a browser accepts), read the
  // way a browser's network layer reads it: as much as the socket holds at a time. The test client
  // library reads 4 KiB at a time with a wait before each read: on the same busy processors as
  // the program, its own time for 17.7 MB was about half the figure and set the pace of the send.
  // Its time in ms, its decoded body in `body`; negative on failure.
  double list(std::string& body) {
    const auto t0 = Clock::now();
    auto answer = post("/invoke/list_chats", "{}");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!answer) {
      std::fprintf(stderr, "list_chats: %s\n", answer.error().c_str());
      return -1;
    }
    body = std::move(*answer);
    return ms;
  }

  // A POST over one connection: the 200 answer's body, decoded.
  std::expected<std::string, std::string> post(const std::string& path, const std::string& request_body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string("no socket"));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    const timeval limit{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(page.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
      return std::unexpected(std::string("no connection"));
    const std::string request = fmt::format(
        "POST {} HTTP/1.1\r\nHost: {}\r\nX-Velk-Token: {}\r\nAccept-Encoding: gzip, deflate, br\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        path, page.host(), page.token, request_body.size(), request_body);
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return std::unexpected(std::string("the request did not go out"));
      sent += static_cast<std::size_t>(n);
    }
    // The head, then the body straight into its own buffer: its length when it names one, else
    // up to the closed connection.
    std::string raw;
    std::size_t head_end = std::string::npos;
    char piece[64 * 1024];
    while ((head_end = raw.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
      if (n < 0) return std::unexpected(std::string("the answer did not arrive in time"));
      if (n == 0) return std::unexpected(std::string("no answer"));
      raw.append(piece, static_cast<std::size_t>(n));
    }
    const std::string head = raw.substr(0, head_end);
    if (!head.starts_with("HTTP/1.1 200 ")) return std::unexpected("answered " + head.substr(0, head.find('\r')));
    if (header(head, "transfer-encoding")) return std::unexpected(std::string("a chunked answer"));
    std::string content = raw.substr(head_end + 4);
    if (auto length = header(head, "content-length")) {
      const auto whole = static_cast<std::size_t>(std::stoull(*length));
      if (content.size() > whole) return std::unexpected(std::string("more than the answer's length"));
      const std::size_t had = content.size();
      bool cut = false;
      content.resize_and_overwrite(whole, [&](char* put, std::size_t) {
        std::size_t got = had;
        while (got < whole) {
          const ssize_t n = ::recv(fd, put + got, whole - got, 0);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        cut = got < whole;
        return got;
      });
      if (cut) return std::unexpected(std::string("the answer was cut short"));
    } else {
      for (ssize_t n; (n = ::recv(fd, piece, sizeof piece, 0)) > 0;) content.append(piece, static_cast<std::size_t>(n));
    }
    const std::string coding = header(head, "content-encoding").value_or("");
    if (coding.empty() || coding == "identity") return content;
    return decoded(content, coding);
  }

  // The value of a header (its name in lower case) in an answer's head.
  static std::optional<std::string> header(const std::string& head, std::string_view name) {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const std::size_t end = head.find("\r\n", at + 2);
      std::string line = head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
      const std::size_t colon = line.find(':');
      std::string key = line.substr(0, colon);
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      if (colon != std::string::npos && key == name) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        return value;
      }
      at = end;
    }
    return std::nullopt;
  }

  // A body the program compressed with one of the encodings offered, as a browser decodes it.
  static std::expected<std::string, std::string> decoded(const std::string& in, const std::string& coding) {
    std::string out;
    if (coding == "br") {
      BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
      std::size_t available_in = in.size();
      const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
      BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
      while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        const std::size_t at = out.size();
        out.resize(std::max<std::size_t>(at * 2, 1u << 20));
        std::size_t available_out = out.size() - at;
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + at);
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.resize(out.size() - available_out);
      }
      BrotliDecoderDestroyInstance(state);
      if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::unexpected(std::string("a damaged br answer"));
      return out;
    }
    if (coding != "gzip" && coding != "deflate") return std::unexpected("an answer in " + coding);
    z_stream z{};
    if (inflateInit2(&z, 15 + 32) != Z_OK) return std::unexpected(std::string("no inflater"));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int result = Z_OK;
    while (result == Z_OK) {
      const std::size_t at = out.size();
      out.resize(std::max<std::size_t>(at * 2, 1u << 20));
      z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      z.avail_out = static_cast<uInt>(out.size() - at);
      result = inflate(&z, Z_NO_FLUSH);
      out.resize(out.size() - z.avail_out);
    }
    inflateEnd(&z);
    if (result != Z_STREAM_END) return std::unexpected("a damaged " + coding + " answer");
    return out;
  }

  pid_t pid = -1;
  testing::Page page;
};

void BM_ListChatsThroughBridge(benchmark::State& state) {
  for (auto _ : state) {
    Program p;
    if (!p.make_chats() || !p.start()) {
      state.SkipWithError("the program did not start (build the target velk-testing first)");
      return;
    }
    const double load_before = load_average();
    std::string body;
    const double fresh_first = p.list(body);
    if (fresh_first < 0) {
      state.SkipWithError("the first start's list_chats failed");
      return;
    }
    const bool indexed = p.indexed(std::chrono::seconds(20));
    if (!p.stop() || !p.start()) {
      state.SkipWithError("the program did not end or start again");
      return;
    }
    const double rss_before = status_mib(p.pid, "VmRSS");
    const double first = p.list(body);
    const json listed = json::parse(body, nullptr, false);
    if (first < 0 || !listed.is_array() || listed.size() != static_cast<std::size_t>(kChats)) {
      state.SkipWithError("list_chats did not answer with every chat");
      return;
    }
    std::vector<double> later;
    for (int i = 0; i < kCalls; ++i) {
      const double ms = p.list(body);
      if (ms < 0) {
        state.SkipWithError("a later list_chats failed");
        return;
      }
      later.push_back(ms);
    }
    std::sort(later.begin(), later.end());
    state.counters["fresh_first_ms"] = fresh_first;
    state.counters["indexed"] = indexed ? 1 : 0;
    state.counters["first_ms"] = first;
    state.counters["median_ms"] = later[later.size() / 2];
    state.counters["max_ms"] = later.back();
    state.counters["rss_added_mb"] = status_mib(p.pid, "VmRSS") - rss_before;
    state.counters["peak_added_mb"] = status_mib(p.pid, "VmHWM") - rss_before;
    state.counters["answer_mb"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
    state.counters["load"] = (load_before + load_average()) / 2;
  }
}
BENCHMARK(BM_ListChatsThroughBridge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
