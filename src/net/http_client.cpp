/*
 * Runs HTTP exchanges over libcurl's multi interface, driven by the thread that waits for them.
 * open_transfer sets up an easy handle, takes a pooled multi handle for the origin or makes a new
 * one, and calls Impl::pump until the response head is there. While pump runs, curl's callbacks
 * fill the status, the headers and the pending body bytes; next_chunk and fetch_with_body pump
 * again and empty that buffer, and the other fetch functions build on them. Impl's destructor
 * decides whether the connection goes back to the pool, the one piece of state that exchanges on
 * different threads share.
 */
#include "net/http_client.hpp"
#include "net/curl_sockets.hpp"
#include "net/http_upload.hpp"
#include "util/ascii.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace velk::net {

namespace {

using Clock = std::chrono::steady_clock;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

void global_init() {
  // curl's global setup has to be complete before a handle is made; call_once also makes threads
  // that arrive during the first call wait for its end.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "scheme://host:port" of a URL: the connections a transfer can reuse are the ones to it.
std::string origin_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto path = url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, path));
}

// Multi handles that finished a transfer, with the kept-alive connections in their caches, by the
// origin they talked to. The next exchange with that origin takes one and so reuses the
// connection (and, with TLS, the session) instead of connecting again. (A connection cache shared
// between threads through curl's share interface is not safe in this libcurl.) A handle is used by
// one exchange at a time; the oldest go when the pool is full.
class MultiPool {
 public:
  // Hands ownership of the handle to the caller, or returns nullptr when none is idle for this
  // origin. The entry leaves the list under the lock, so two threads cannot get the same handle.
  CURLM* take(const std::string& origin) {
    std::lock_guard lock(mutex_);
    // Newest first: the connection used last is the least likely to have been closed by the server
    // in the meantime.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->first != origin) continue;
      CURLM* multi = it->second;
      // erase needs a forward iterator, and base() of a reverse iterator points one element past
      // it. For the last element it.base() is end(), while next(it).base() is the element itself.
      idle_.erase(std::next(it).base());
      return multi;
    }
    return nullptr;
  }
  // Takes ownership of the handle, which must have no easy handle attached any more.
  void give(std::string origin, CURLM* multi) {
    CURLM* dropped = nullptr;
    {
      std::lock_guard lock(mutex_);
      idle_.emplace_back(std::move(origin), multi);
      // The limit counts all origins together. When a 33rd handle comes in, the front one goes,
      // which has been idle longest because new ones are added at the back.
      if (idle_.size() > kMaxIdle) {
        dropped = idle_.front().second;
        idle_.erase(idle_.begin());
      }
    }
    // Cleaned up after the lock is released, because closing connections can take time and would
    // hold up other exchanges.
    if (dropped != nullptr) curl_multi_cleanup(dropped);
  }

 private:
  static constexpr std::size_t kMaxIdle = 32;
  std::mutex mutex_;
  std::vector<std::pair<std::string, CURLM*>> idle_;
};

// Never destroyed: exchanges may still end while the process exits.
MultiPool& multi_pool() {
  static MultiPool* pool = new MultiPool;
  return *pool;
}

}  // namespace

// The pointer refers into `headers` and is valid only while that vector lives unchanged.
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

Request json_post(std::string url, const nlohmann::json& body) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.push_back({"Content-Type", "application/json"});
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // make dump throw.
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

// The pieces go out as they arrive, so when an error is returned on_chunk may already have seen
// part of the body.
std::expected<Response, Error> fetch_streamed(const Request& request, const Limits& limits,
                                              const std::function<bool(std::string_view)>& on_chunk,
                                              std::stop_token stop) {
  auto ex = Exchange::start(request, limits, stop);
  if (!ex) return std::unexpected(ex.error());
  while (true) {
    auto chunk = (*ex)->next_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    // The end of the body and a false from on_chunk both give a normal Response. If the transfer
    // is still running at that point, its connection is closed with the Exchange instead of being
    // pooled.
    if (!*chunk || !on_chunk(**chunk)) break;
  }
  return Response{(*ex)->status(), (*ex)->headers(), {}};
}

std::string url_host(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    // An unclosed bracket gives an empty host, which is_private_channel refuses for https and http
    // alike.
    if (close == std::string_view::npos) return {};
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  std::string out(host);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

std::string_view reason_phrase(int status) {
  struct Row {
    int status;
    std::string_view phrase;
  };
  static constexpr Row kRows[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  // The returned view points at static literals, so callers may keep it.
  for (const auto& row : kRows) {
    if (row.status == status) return row.phrase;
  }
  return "<unknown status code>";
}

std::string status_text(int status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

bool is_private_channel(std::string_view url) {
  std::string lower(url.substr(0, std::min<std::size_t>(url.size(), 8)));
  for (auto& c : lower) c = ascii_lower(c);
  if (lower.starts_with("https://")) return !url_host(url).empty();
  if (!lower.starts_with("http://")) return false;
  std::string host = url_host(url);
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::string_view rest = host;
  while (!rest.empty()) {
    auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    unsigned value = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first character that is no digit, so the end pointer must be checked
    // as well: "1x" would otherwise count as 1.
    if (ec != std::errc{} || p != part.data() + part.size() || value > 255 || part.empty()) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// The state of one exchange. curl holds raw pointers to this object, its error buffer and its
// request body, so it must not move while the transfer lives; it is therefore kept behind a
// unique_ptr, and only that pointer is passed on.
struct Exchange::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string origin;
  curl_slist* header_list = nullptr;
  Limits limits;
  std::stop_token stop;
  std::string request_body;
  BodySource source;
  // The piece of the upload now being sent; source_at is the offset of its first unsent byte.
  std::string source_piece;
  std::size_t source_at = 0;
  bool source_done = false;
  std::optional<std::string> source_error;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  int status = 0;
  Headers headers;
  // Set once the final head is complete; open_transfer waits for it.
  bool head_done = false;
  bool follow_redirects = false;
  // Set by pump when curl reports the transfer as done; `result` has a meaning only from then on.
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string pending;  // body bytes received and not yet handed out
  Clock::time_point started;

  ~Impl() {
    // The easy handle must leave the multi handle before either is cleaned up, and a pooled multi
    // handle must be free for the next exchange to add its own.
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    // A transfer that ended whole leaves its connection kept alive for the next one; one cut off
    // (cancelled, timed out, failed) closed it, and its handle goes.
    if (multi && finished && result == CURLE_OK) {
      multi_pool().give(std::move(origin), multi);
    } else if (multi) {
      curl_multi_cleanup(multi);
    }
    // curl does not copy the list given as CURLOPT_HTTPHEADER, so it is freed only after the easy
    // handle is gone.
    if (header_list) curl_slist_free_all(header_list);
  }

  // curl calls this once for each header line, including the status line and the blank line that
  // ends a head. Returning anything but the full size would make curl abort the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // A new status line: earlier heads (100 Continue, redirects) are dropped.
      self->headers.clear();
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        // In "HTTP/1.1 200 OK" the first blank is at 8 and the three characters behind it are
        // "200". A code that cannot be read leaves the status at 0.
        std::string_view code = line.substr(sp + 1, 3);
        int v = 0;
        std::from_chars(code.data(), code.data() + code.size(), v);
        self->status = v;
      }
    } else if (util::trim_ascii(line).empty()) {
      // The head of a redirect that is followed is not the answer's head.
      bool followed = self->follow_redirects && self->status >= 300 && self->status < 400;
      // The blank line after a 100 Continue does not end the wait. With redirects on, neither does
      // that of any 3xx, even one curl does not follow, such as 304; there the first body byte or
      // the end of the transfer completes the head.
      if (self->status >= 200 && !followed) self->head_done = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      self->headers.push_back({std::string(util::trim_ascii(line.substr(0, colon))), std::string(util::trim_ascii(line.substr(colon + 1)))});
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->head_done = true;
    // One curl_multi_perform can call this several times, so a chunk handed out later may join
    // several network reads.
    self->pending.append(data, size * count);
    return size * count;
  }

  // Gives curl the next bytes of the upload. A piece larger than curl's buffer is spread over
  // several calls: 100 bytes into room for 64 go out as 64 and then 36.
  static size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    while (self->source_at >= self->source_piece.size()) {
      if (self->source_done) return 0;
      auto next = self->source();
      if (!next) {
        self->source_error = next.error();
        // Aborting ends the transfer with a general curl error; the source's own message is kept
        // so that transport_error can report it instead.
        return CURL_READFUNC_ABORT;
      }
      if (next->empty()) {
        // An empty piece marks the end of the upload. The flag keeps the source from being called
        // again after that.
        self->source_done = true;
        return 0;
      }
      self->source_piece = std::move(*next);
      self->source_at = 0;
    }
    std::size_t n = std::min(size * count, self->source_piece.size() - self->source_at);
    std::memcpy(buffer, self->source_piece.data() + self->source_at, n);
    self->source_at += n;
    return n;
  }

  Error transport_error() const {
    Error e;
    if (source_error) return Error{ErrorKind::other, *source_error};
    // The error buffer holds the more detailed text, but curl may leave it empty; then the general
    // text for the result code is used.
    std::string text = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(result));
    e.message = text;
    if (result == CURLE_OPERATION_TIMEDOUT) {
      e.kind = ErrorKind::timeout;
    } else if (result == CURLE_COULDNT_CONNECT) {
      // CURLE_COULDNT_CONNECT covers other failures too, such as an unreachable network; only the
      // system's errno tells a refused connection apart.
      long os_errno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
      e.kind = os_errno == ECONNREFUSED ? ErrorKind::connection_refused : ErrorKind::other;
    } else if (result == CURLE_WRITE_ERROR && !stop.stop_possible()) {
      e.kind = ErrorKind::other;
    } else {
      e.kind = ErrorKind::other;
    }
    return e;
  }

  // Drives the transfer until `ready()` holds, the transfer ends, the deadline passes or the stop
  // token fires. Returns the error that ended the wait, if any.
  template <class Ready>
  std::optional<Error> pump(Ready ready, std::optional<Clock::time_point> deadline, ErrorKind timeout_kind,
                            std::string_view timeout_text) {
    // A stop request usually comes from another thread, and curl_multi_wakeup may be called from
    // there; it ends the poll below early. The callback's destructor waits for a call in progress,
    // so `multi` is still valid during it.
    std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi); });
    while (true) {
      // Checked before the end, the stop token and the deadline, so bytes already received are
      // handed out first. If a transfer fails after some data, the caller gets that data and sees
      // the error at the next call.
      if (ready()) return std::nullopt;
      if (finished) {
        if (result != CURLE_OK) return transport_error();
        // No error with ready() still false means that the transfer ended well; callers recognise
        // the end of the body by this.
        return std::nullopt;
      }
      if (stop.stop_requested()) return Error{ErrorKind::cancelled, "cancelled"};
      auto now = Clock::now();
      if (deadline && now >= *deadline) return Error{timeout_kind, std::string(timeout_text)};
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return Error{ErrorKind::other, curl_multi_strerror(mc)};
      int queued = 0;
      // The multi handle carries a single transfer, so a done message can only be about this one.
      // Its result is copied because curl owns the message.
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      // The perform call may have brought the awaited data; polling now could delay it by up to a
      // second.
      if (ready() || finished) continue;
      int wait_ms = 1000;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        // Waits are at most one second each: with 250 ms left it waits 250, with 5000 left 1000
        // and then looks again, and a deadline just passed gives 0 instead of a negative value.
        wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 1000));
      }
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }

  std::optional<Clock::time_point> deadline_after(std::chrono::milliseconds limit) const {
    if (limit.count() <= 0) return std::nullopt;
    auto now = Clock::now();
    // Adding a huge limit such as milliseconds::max() to the current time would overflow, so the
    // comparison is made by subtraction.
    if (limit > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
      return std::nullopt;  // not representable: wait without a limit
    return now + limit;
  }
};

Exchange::Exchange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
Exchange::~Exchange() = default;

int Exchange::status() const { return impl_->status; }
const Headers& Exchange::headers() const { return impl_->headers; }

namespace {

// Sets up one transfer and drives it until the response head is there.
std::expected<std::unique_ptr<Exchange::Impl>, Error> open_transfer(const Request& request, const Limits& limits,
                                                                    std::stop_token stop, BodySource source,
                                                                    std::optional<std::uint64_t> size) {
  global_init();
  auto impl = std::make_unique<Exchange::Impl>();
  impl->limits = limits;
  impl->stop = stop;
  impl->request_body = request.body;
  impl->easy = curl_easy_init();
  impl->origin = origin_of(request.url);
  // A pooled handle brings its open connections along; a new one starts with none.
  impl->multi = multi_pool().take(impl->origin);
  if (!impl->multi) impl->multi = curl_multi_init();
  // On this and later failures ~Impl releases whatever was created. A multi handle taken from the
  // pool is then closed and not given back, as `finished` is still false.
  if (!impl->easy || !impl->multi) return std::unexpected(Error{ErrorKind::other, "cannot create HTTP handle"});
  CURL* e = impl->easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, impl->error_buffer);
  keep_socket_from_programs(e);
  // Keeps curl from using signals for its timeouts, which would not be safe in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Other schemes curl may support, such as file, are refused.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.max_redirects > 0) {
    impl->follow_redirects = true;
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // Loopback never goes through a proxy from the environment.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // At least 1 ms, because curl reads 0 as its own default connect timeout and not as "at once".
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(limits.connect.count(), 1)));
  if (limits.total.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, impl.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::Impl::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, impl.get());
  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // A HEAD answer announces a length but carries no body: curl must not wait for one.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (source) {
      impl->source = std::move(source);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::Impl::on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, impl.get());
      // Without a known size, -1 tells curl so, and over HTTP/1.1 the body is sent chunked.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size ? static_cast<curl_off_t>(*size) : curl_off_t{-1});
    } else {
      // curl keeps this pointer without copying the data, so it must refer to Impl's own copy and
      // not to the caller's request. The explicit size lets a body contain zero bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, impl->request_body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(impl->request_body.size()));
    }
  }
  // A name without a value removes the header curl would add itself. With "Expect: 100-continue"
  // curl could hold a larger body back while it waits for the server's go-ahead.
  impl->header_list = curl_slist_append(impl->header_list, "Expect:");
  for (const auto& h : request.headers) {
    // curl takes "Name;" as a header with an empty value, whereas "Name:" would drop the header.
    // The list copies each line, so the temporary string may go.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    impl->header_list = curl_slist_append(impl->header_list, line.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, impl->header_list);
  // Nothing is sent yet; the first curl_multi_perform inside pump starts the transfer.
  curl_multi_add_handle(impl->multi, e);
  impl->started = Clock::now();

  Exchange::Impl* raw = impl.get();
  // The head limit starts here, so it also covers connecting, the TLS handshake and the upload of
  // the body up to the answer.
  auto err = raw->pump([raw] { return raw->head_done; }, raw->deadline_after(limits.head), ErrorKind::head_timeout,
                       "no response head in time");
  if (err) return std::unexpected(*err);
  if (!raw->head_done) {
    // Finished without a head: take what curl knows.
    long code = 0;
    curl_easy_getinfo(raw->easy, CURLINFO_RESPONSE_CODE, &code);
    // Code 0 means that no status line was received at all, so there is no answer to return.
    if (code == 0) return std::unexpected(Error{ErrorKind::other, "empty reply"});
    raw->status = static_cast<int>(code);
    raw->head_done = true;
  }
  return impl;
}

}  // namespace

std::expected<std::unique_ptr<Exchange>, Error> Exchange::start(const Request& request, const Limits& limits,
                                                                 std::stop_token stop) {
  auto impl = open_transfer(request, limits, stop, nullptr, std::nullopt);
  if (!impl) return std::unexpected(impl.error());
  // make_unique cannot reach the private constructor.
  return std::unique_ptr<Exchange>(new Exchange(std::move(*impl)));
}

std::expected<Response, Error> fetch_with_body(const Request& request, BodySource source,
                                               std::optional<std::uint64_t> size, const Limits& limits,
                                               std::stop_token stop) {
  // on_read is called while this waits for the head, so the source normally runs dry before the
  // loop below begins.
  auto impl = open_transfer(request, limits, stop, std::move(source), size);
  if (!impl) return std::unexpected(impl.error());
  Exchange::Impl* raw = impl->get();
  std::string body;
  while (true) {
    auto err = raw->pump([raw] { return !raw->pending.empty(); }, raw->deadline_after(raw->limits.idle),
                         ErrorKind::idle_timeout, "no data in time");
    if (err) return std::unexpected(*err);
    if (raw->pending.empty()) break;
    // Tested before appending, so the body never grows past the limit. With a limit of 10, 6 + 4
    // bytes pass and 6 + 5 fail.
    if (body.size() + raw->pending.size() > raw->limits.max_body)
      return std::unexpected(Error{ErrorKind::too_large, fmt::format("body larger than {} bytes", raw->limits.max_body)});
    body += raw->pending;
    raw->pending.clear();
  }
  return Response{raw->status, raw->headers, std::move(body)};
}

std::expected<std::optional<std::string>, Error> Exchange::next_chunk() {
  Impl* raw = impl_.get();
  auto err = raw->pump([raw] { return !raw->pending.empty(); }, raw->deadline_after(raw->limits.idle),
                       ErrorKind::idle_timeout, "no data in time");
  if (err) return std::unexpected(*err);
  // After the end `finished` stays set, so further calls return nullopt again without waiting.
  if (raw->pending.empty()) return std::optional<std::string>{};
  std::string out;
  // The swap also empties `pending`; otherwise the next pump would be ready at once with the same
  // bytes.
  out.swap(raw->pending);
  return std::optional<std::string>(std::move(out));
}

// Collects what next_chunk has not handed out yet. On an error the part read so far is dropped.
std::expected<std::string, Error> Exchange::read_all() {
  std::string body;
  while (true) {
    auto chunk = next_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return body;
    if (body.size() + (*chunk)->size() > impl_->limits.max_body)
      return std::unexpected(Error{ErrorKind::too_large, fmt::format("body larger than {} bytes", impl_->limits.max_body)});
    body += **chunk;
  }
}

std::expected<Response, Error> fetch(const Request& request, const Limits& limits, std::stop_token stop) {
  auto ex = Exchange::start(request, limits, stop);
  if (!ex) return std::unexpected(ex.error());
  auto body = (*ex)->read_all();
  if (!body) return std::unexpected(body.error());
  // Status and headers are copied while the Exchange still lives; since the body was read to its
  // end, its destructor then returns the connection to the pool.
  return Response{(*ex)->status(), (*ex)->headers(), std::move(*body)};
}

}  // namespace velk::net
