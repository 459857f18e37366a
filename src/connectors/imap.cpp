/*
 * Fetches mail summaries (sender, subject, date, unread flag) from an IMAP server over TLS.
 * Control runs downwards: list_mail connects through imap_connect, which resolves the host, opens
 * the socket, puts TLS over it and logs in, and list_mail_on then sends EXAMINE, UID SEARCH and
 * UID FETCH through imap_command. Bytes come back through fill into the buffer of the
 * ImapConnection, from which read_line and read_exact cut lines and literals. That buffer and the
 * command tag are the state commands share, so a connection runs one command at a time and is
 * handed on by move. Waits on the socket or the resolver run against a deadline and watch the
 * stop_token; failures travel up as std::expected, ending as text for the user.
 */
#include "connectors/imap.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "connectors/local_time.hpp"
#include "connectors/mime.hpp"
#include "connectors/record.hpp"
#include "connectors/server_answers.hpp"
#include "helpers/unicode.hpp"
#include "util/output_decode.hpp"
#include "util/service_thread.hpp"

namespace velk::connectors {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bytes asked of the stream per fill, held on the stack.
constexpr std::size_t kReadChunk = 8192;
// One response line longer than this is not IMAP any more; the connection is given up.
constexpr std::size_t kMaxLine = 8u << 20;
// More than a message: imap_connect compares the text from tcp_connect with this one to tell a
// cancellation from a real connect failure, so both must use this constant.
constexpr std::string_view kCancelled = "IMAP: cancelled.";

// ---- waiting on a socket ----------------------------------------------------------------

// Waits for `events` on `fd` in short slices so the stop_token is seen quickly.
std::expected<void, StreamError> wait_fd(int fd, short events, Deadline deadline, const std::stop_token& stop) {
  // A slice lasts at most 100 ms, so a stop request is noticed within about that time. A slice
  // that ends without an event, or a signal (EINTR), goes round again and is measured against the
  // same deadline.
  for (;;) {
    if (stop.stop_requested()) return std::unexpected(StreamError{StreamError::Kind::cancelled, std::string(kCancelled)});
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    // The cast truncates, so less than one full millisecond left counts as timed out and poll gets
    // a timeout of at least 1.
    if (left <= 0) return std::unexpected(StreamError{StreamError::Kind::timeout, "timed out"});
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, int(std::min<long long>(left, 100)));
    // Also true for POLLERR and POLLHUP, which poll reports unasked. The caller's next call on the
    // socket then brings out the actual error.
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR)
      return std::unexpected(StreamError{StreamError::Kind::failed, std::strerror(errno)});
  }
}

// Text of the oldest entry in this thread's OpenSSL error queue. The rest of the queue is emptied,
// so a second call for the same failure gives "unknown error".
std::string openssl_error() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// ---- TLS over TCP -----------------------------------------------------------------------

class TlsStream final : public ByteStream {
 public:
  // Takes ownership of the descriptor, the context and the SSL object; the destructor releases
  // them, SSL before its context and the socket last because SSL_shutdown still writes to it.
  TlsStream(int fd, SSL_CTX* ctx, SSL* ssl, std::stop_token stop) : fd_(fd), ctx_(ctx), ssl_(ssl), stop_(std::move(stop)) {}
  ~TlsStream() override {
    if (ssl_) {
      SSL_shutdown(ssl_);  // one try, non-blocking: the peer's close_notify is not awaited
      SSL_free(ssl_);
    }
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Returns as soon as some bytes are there, with 0 for the end of the stream. The deadline is
  // looked at only when OpenSSL has to wait, so data that can be read at once is delivered even
  // after it has passed.
  std::expected<std::size_t, StreamError> read_some(char* data, std::size_t size, Deadline deadline) override {
    for (;;) {
      if (stop_.stop_requested()) return std::unexpected(StreamError{StreamError::Kind::cancelled, std::string(kCancelled)});
      // SSL_get_error also looks at the thread's error queue; an entry left by an earlier call
      // would make a plain "want read" look like a failure.
      ERR_clear_error();
      // SSL_read takes an int, so the size is capped at 2^30 before the cast.
      int n = SSL_read(ssl_, data, int(std::min<std::size_t>(size, 1 << 30)));
      if (n > 0) return std::size_t(n);
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_ZERO_RETURN) return std::size_t(0);
      // Either direction can be wanted whatever the call: a TLS 1.3 key update, for instance, can
      // make a read wait for the socket to become writable.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        auto ready = wait_fd(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, stop_);
        if (!ready) return std::unexpected(ready.error());
        continue;
      }
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return std::size_t(0);  // the peer just closed
      return std::unexpected(StreamError{StreamError::Kind::failed, openssl_error()});
    }
  }

  // May write less than size; imap_command loops over the rest. After a wait the loop repeats
  // SSL_write with the same pointer and length, which OpenSSL requires of a retry.
  std::expected<std::size_t, StreamError> write_some(const char* data, std::size_t size, Deadline deadline) override {
    for (;;) {
      if (stop_.stop_requested()) return std::unexpected(StreamError{StreamError::Kind::cancelled, std::string(kCancelled)});
      ERR_clear_error();
      int n = SSL_write(ssl_, data, int(std::min<std::size_t>(size, 1 << 30)));
      if (n > 0) return std::size_t(n);
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        auto ready = wait_fd(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, stop_);
        if (!ready) return std::unexpected(ready.error());
        continue;
      }
      return std::unexpected(StreamError{StreamError::Kind::failed, openssl_error()});
    }
  }

 private:
  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  std::stop_token stop_;
};

// Name resolution on a thread of its own, so its wait has the connect limit too. A resolver that
// hangs past the limit is left to finish on its own.
struct Resolved {
  // Guards the fields below until done is true. After that the resolver thread writes nothing
  // more, so tcp_connect reads rc and result without the lock.
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  int rc = 0;
  addrinfo* result = nullptr;
  // Runs when the last of the two holders, the caller or the resolver thread, lets go. An address
  // list that arrives after the caller gave up is therefore still freed.
  ~Resolved() {
    if (result) freeaddrinfo(result);
  }
};

// Returns at once; the caller waits on ready until done is set. The thread captures the shared_ptr
// and copies of host and port, so nothing it uses dies when the caller returns early.
std::shared_ptr<Resolved> resolve(const std::string& host, std::uint16_t port) {
  auto r = std::make_shared<Resolved>();
  util::start_service_thread("imap resolve", [r, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* out = nullptr;
    // Called without the lock, so the waiting side can keep checking its deadline and stop_token
    // while the lookup blocks.
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &out);
    std::lock_guard lock(r->mutex);
    r->rc = rc;
    r->result = out;
    r->done = true;
    r->ready.notify_all();
  }).detach();
  return r;
}

// With timed_out set the message stays empty, and imap_connect words the error itself. A
// cancellation is marked by kCancelled as the message.
struct TcpFailure {
  bool timed_out = false;
  std::string message;
};

// Gives a connected, non-blocking socket that the caller must close. One deadline covers the
// lookup and the attempts together: addresses are tried in resolver order, a refused one moves on
// to the next, but a timeout ends the whole call because no time is left for another.
std::expected<int, TcpFailure> tcp_connect(const std::string& host, std::uint16_t port, Deadline deadline,
                                           const std::stop_token& stop) {
  auto resolved = resolve(host, port);
  {
    std::unique_lock lock(resolved->mutex);
    while (!resolved->done) {
      if (stop.stop_requested()) return std::unexpected(TcpFailure{false, std::string(kCancelled)});
      if (Clock::now() >= deadline) return std::unexpected(TcpFailure{true, {}});
      // Wakes at least every 50 ms, since a stop request does not signal this condition variable.
      resolved->ready.wait_for(lock, milliseconds(50));
    }
  }
  if (resolved->rc != 0 || resolved->result == nullptr) {
    return std::unexpected(TcpFailure{false, "could not resolve to any address"});
  }
  std::string last_error = "could not resolve to any address";
  for (addrinfo* a = resolved->result; a != nullptr; a = a->ai_next) {
    // SOCK_NONBLOCK makes connect return at once with EINPROGRESS, so wait_fd can bound it; the
    // TLS calls later rely on the same mode for their WANT_READ and WANT_WRITE answers.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last_error = std::strerror(errno);
      ::close(fd);
      continue;
    }
    if (rc != 0) {
      auto ready = wait_fd(fd, POLLOUT, deadline, stop);
      if (!ready) {
        ::close(fd);
        if (ready.error().kind == StreamError::Kind::timeout) return std::unexpected(TcpFailure{true, {}});
        if (ready.error().kind == StreamError::Kind::cancelled) return std::unexpected(TcpFailure{false, std::string(kCancelled)});
        last_error = ready.error().message;
        continue;
      }
      // Writable means only that the attempt has ended. SO_ERROR tells how: 0 is connected,
      // ECONNREFUSED for example is a refusal.
      int so_error = 0;
      socklen_t len = sizeof so_error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
      if (so_error != 0) {
        last_error = std::strerror(so_error);
        ::close(fd);
        continue;
      }
    }
    // Sends short command lines at once instead of holding them back until earlier data is
    // acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return std::unexpected(TcpFailure{false, last_error});
}

// Decides in start_tls how the certificate is matched. The buffer has the size of an IPv6 address,
// so it holds the result of either form.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The TLS layer over a connected socket (the socket is taken over).
std::expected<std::unique_ptr<ByteStream>, std::string> start_tls(int fd, const std::string& host,
                                                                  const ImapOptions& options) {
  // Until the TlsStream exists, each failure path has to close fd and free ctx by hand. From its
  // creation on, returning is enough, as its destructor does both.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    ::close(fd);
    return std::unexpected(openssl_error());
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // With SSL_VERIFY_PEER a client handshake fails when the certificate chain does not verify. The
  // check that the certificate belongs to this host is separate and is set up below.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int loaded = options.ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                       : SSL_CTX_load_verify_locations(ctx, options.ca_file.c_str(), nullptr);
  SSL* ssl = loaded == 1 ? SSL_new(ctx) : nullptr;
  if (ssl == nullptr) {
    // Read before the clean-up, whose own OpenSSL calls could change the error queue.
    std::string why = openssl_error();
    SSL_CTX_free(ctx);
    ::close(fd);
    return std::unexpected(why);
  }
  auto stream = std::make_unique<TlsStream>(fd, ctx, ssl, options.stop);
  bool named = true;
  if (is_ip_literal(host)) {
    // An address is compared with the IP entries of the certificate. No server name is sent,
    // because that TLS extension carries host names only.
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    // The first call names the host to the server, which may choose its certificate by it; the
    // second makes verification demand that the certificate match that name. Without the second, a
    // valid certificate for any other host would pass.
    named = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!named || SSL_set_fd(ssl, fd) != 1) return std::unexpected(openssl_error());

  // The handshake has a time limit of its own, counted from here and not from the start of the TCP
  // connect.
  const Deadline deadline = Clock::now() + options.handshake;
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(ssl);
    if (rc == 1) break;
    int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto ready = wait_fd(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, options.stop);
      if (!ready) {
        if (ready.error().kind == StreamError::Kind::cancelled) return std::unexpected(ready.error().message);
        return std::unexpected(std::string("IMAP TLS: handshake timed out"));
      }
      continue;
    }
    std::string why;
    // A rejected certificate is reported by its verification reason, which says more than the
    // general handshake error in the queue.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      why = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
      ERR_clear_error();
    } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      why = "the server closed the connection during the handshake";
    } else {
      why = openssl_error();
    }
    return std::unexpected("IMAP TLS: " + why);
  }
  return std::unique_ptr<ByteStream>(std::move(stream));
}

// ---- reading ----------------------------------------------------------------------------

enum class ReadEnd { ok, eof, timeout, cancelled, failed, too_long };
// The message is filled in for errors that come from the stream; eof and too_long are worded by
// response_error or the caller.
struct ReadFailure {
  ReadEnd end = ReadEnd::failed;
  std::string message;
};

// Adds one read's worth of bytes to the buffer. Bytes before buffer_at are already consumed and
// are dropped first, which keeps the buffer from growing over a long session. Unread bytes stay in
// place on failure, and the end of the stream counts as a failure of kind eof.
std::expected<void, ReadFailure> fill(ImapConnection& c, Deadline deadline) {
  if (c.buffer_at > 0) {
    c.buffer.erase(0, c.buffer_at);
    c.buffer_at = 0;
  }
  char chunk[kReadChunk];
  auto n = c.stream->read_some(chunk, sizeof chunk, deadline);
  if (!n) {
    auto kind = n.error().kind;
    return std::unexpected(ReadFailure{kind == StreamError::Kind::timeout     ? ReadEnd::timeout
                                       : kind == StreamError::Kind::cancelled ? ReadEnd::cancelled
                                                                               : ReadEnd::failed,
                                       n.error().message});
  }
  if (*n == 0) return std::unexpected(ReadFailure{ReadEnd::eof, {}});
  c.buffer.append(chunk, *n);
  return {};
}

// One line with its "\n"; at the end of the stream the bytes read so far (none: eof).
std::expected<std::string, ReadFailure> read_line(ImapConnection& c, Deadline deadline) {
  // With "* OK hi\r\nfoo" in the buffer, the first call returns the nine bytes up to and including
  // "\n" and sets buffer_at to 9; "foo" waits for the next call.
  std::string line;
  for (;;) {
    auto nl = c.buffer.find('\n', c.buffer_at);
    if (nl != std::string::npos) {
      line.append(c.buffer, c.buffer_at, nl + 1 - c.buffer_at);
      c.buffer_at = nl + 1;
      return line;
    }
    line.append(c.buffer, c.buffer_at, std::string::npos);
    c.buffer_at = c.buffer.size();
    // Checked after each piece without a line end, so memory stays bounded when a server never
    // sends "\n".
    if (line.size() > kMaxLine) return std::unexpected(ReadFailure{ReadEnd::too_long, {}});
    auto more = fill(c, deadline);
    if (!more) {
      if (more.error().end == ReadEnd::eof && !line.empty()) return line;
      return std::unexpected(more.error());
    }
  }
}

// Takes exactly size bytes, whatever they contain, first from the buffer and then from the stream.
// The full size is reserved up front, so the caller must have checked it against its limits. On
// failure out holds a partial result.
std::expected<void, ReadFailure> read_exact(ImapConnection& c, std::size_t size, std::string& out, Deadline deadline) {
  out.clear();
  out.reserve(size);
  while (out.size() < size) {
    if (c.buffer_at >= c.buffer.size()) {
      auto more = fill(c, deadline);
      if (!more) return std::unexpected(more.error());
    }
    std::size_t take = std::min(size - out.size(), c.buffer.size() - c.buffer_at);
    out.append(c.buffer, c.buffer_at, take);
    c.buffer_at += take;
  }
  return {};
}

std::string response_error(const ReadFailure& f) {
  switch (f.end) {
    case ReadEnd::timeout: return "IMAP server timed out.";
    case ReadEnd::eof: return "IMAP connection closed.";
    case ReadEnd::cancelled: return std::string(kCancelled);
    case ReadEnd::too_long: return "IMAP: a response line is too long.";
    default: return f.message;
  }
}

// The literal size a line announces ("{123}" or "{+123}" at its end), if any.
std::optional<std::uint64_t> literal_size(std::string_view line) {
  line = helpers::trim_end(line);
  if (line.empty() || line.back() != '}') return std::nullopt;
  auto open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  // Two less than the rest of the line, for the two braces: in "{123}" open is 0 and the length is
  // 5 - 0 - 2 = 3.
  auto inner = line.substr(open + 1, line.size() - open - 2);
  if (!inner.empty() && inner.front() == '+') inner.remove_prefix(1);
  if (inner.empty()) return std::nullopt;
  // from_chars would accept "12x" as 12, so other characters are ruled out first. After this loop
  // the only error it can still report is overflow.
  for (char ch : inner)
    if (ch < '0' || ch > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(inner.data(), inner.data() + inner.size(), v);
  // The largest value instead of none: with none, imap_command would read the literal's bytes as
  // response lines, while this value runs into its size check.
  if (ec != std::errc()) return std::numeric_limits<std::uint64_t>::max();  // far too large
  return v;
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    // Characters are decoded because the range 0x80 to 0x9f also occurs as UTF-8 continuation
    // bytes: "À" is C3 80, and a test byte by byte would take it for a control character.
    char32_t c = helpers::decode_char(text, i, len);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
    i += len;
  }
  return false;
}

}  // namespace

// Builds an IMAP quoted string: a"b becomes "a\"b", and a backslash is doubled. Control characters
// are dropped, since a line break inside the quotes would end the command line and turn the
// remainder into a command of its own. User text must pass through here before it goes to
// imap_command.
std::string imap_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    char32_t c = helpers::decode_char(text, i, len);
    if (!(c < 0x20 || (c >= 0x7f && c <= 0x9f))) {
      if (c == '\\') out += "\\\\";
      else if (c == '"') out += "\\\"";
      else out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

// Empty or blank input and both inbox names, in any ASCII case, give INBOX. Other names are only
// trimmed and keep their case, which may matter to the server.
std::string imap_folder_name(std::string_view folder) {
  auto t = helpers::trim(folder);
  std::string lower(t);
  for (auto& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  if (t.empty() || lower == "inbox" || lower == "posteingang") return "INBOX";
  return std::string(t);
}

// Sends one command and reads until the line carrying its tag. An answer of NO or BAD is a normal
// result with ok false; an error means the exchange broke off, perhaps in mid-response, so the
// connection should then be dropped and not used for another command. The command is sent as
// given, so its arguments must already be quoted.
std::expected<ImapResponse, std::string> imap_command(ImapConnection& c, std::string_view command) {
  ++c.tag;
  const std::string tag = fmt::format("a{}", c.tag);
  const std::string line = fmt::format("{} {}\r\n", tag, command);
  const Deadline write_deadline = Clock::now() + c.options.write;
  for (std::size_t at = 0; at < line.size();) {
    auto n = c.stream->write_some(line.data() + at, line.size() - at, write_deadline);
    if (!n) {
      if (n.error().kind == StreamError::Kind::timeout) return std::unexpected(std::string("IMAP write timed out."));
      return std::unexpected(n.error().message);
    }
    if (*n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    at += *n;
  }

  // One deadline for the entire response: a server that keeps trickling lines does not extend it.
  const Deadline deadline = Clock::now() + c.options.response;
  ImapResponse response;
  // The space belongs to the comparison: without it "a1" would also match a line starting with
  // "a10".
  const std::string tagged = tag + " ";
  // A server may send any number of lines and literals before its tagged line: the response is
  // bounded as a whole, not only each line and literal on its own.
  std::size_t used = 0;
  const std::string too_large = "IMAP response too large.";
  for (;;) {
    auto got = read_line(c, deadline);
    if (!got) return std::unexpected(response_error(got.error()));
    used += got->size();
    if (used > c.options.max_response) return std::unexpected(too_large);
    std::string text = util::lossy_utf8(*got);
    if (got->starts_with(tagged)) {
      // Compares the two characters after the tag: "a3 OK done" gives true, "a3 NO no such folder"
      // false.
      response.ok = got->compare(tagged.size(), 2, "OK") == 0;
      response.text += text;
      return response;
    }
    response.text += text;
    // Taken from the raw line and not from text, where replaced bytes could differ. A literal's
    // bytes follow directly after this line, and the line then continues behind them.
    auto size = literal_size(*got);
    if (!size) continue;
    // Both size checks come before read_exact, which reserves the announced size.
    if (*size > kMaxLiteral) return std::unexpected(std::string("Message too large."));
    // A fixed charge per literal, so that a stream of empty ones, "{0}", also uses up the limit.
    used += 64;
    // The size is first compared alone, so the sum in the second test cannot wrap around.
    if (*size > c.options.max_response || used + *size > c.options.max_response) return std::unexpected(too_large);
    used += std::size_t(*size);
    std::string literal;
    if (auto read = read_exact(c, std::size_t(*size), literal, deadline); !read) {
      if (read.error().end == ReadEnd::eof) return std::unexpected(std::string("early eof"));
      return std::unexpected(response_error(read.error()));
    }
    // The text gets a marker with the literal's index in place of its content, for example \x01 0
    // \x01 without the spaces for the first one. Mail content therefore cannot be mistaken for
    // FETCH items, and parse_fetch_summaries finds its way back through the index.
    response.text += fmt::format("\x01{}\x01", response.literals.size());
    response.literals.push_back(std::move(literal));
  }
}

// Ends the session politely and closes it on return, as owned goes out of scope. The result is
// ignored, but the call still waits for the server's answer within the usual limits.
void imap_logout(ImapConnection&& c) {
  ImapConnection owned = std::move(c);
  if (owned.stream) (void)imap_command(owned, "LOGOUT");
}

std::expected<ImapConnection, std::string> imap_connect_over(std::unique_ptr<ByteStream> stream,
                                                             const settings::Connectors& settings, ImapOptions options) {
  ImapConnection c;
  c.stream = std::move(stream);
  c.options = std::move(options);
  // The server speaks first. Its greeting has no tag and must be taken off the stream before
  // LOGIN, or it would end up in the LOGIN response.
  auto greeting = read_line(c, Clock::now() + c.options.greeting);
  if (!greeting) {
    if (greeting.error().end == ReadEnd::timeout) return std::unexpected(std::string("IMAP greeting timed out."));
    if (greeting.error().end == ReadEnd::eof) return std::unexpected(std::string("IMAP connection closed."));
    return std::unexpected(response_error(greeting.error()));
  }
  if (!greeting->starts_with("* OK") && !greeting->starts_with("* PREAUTH"))
    return std::unexpected("IMAP: " + std::string(helpers::trim(util::lossy_utf8(*greeting))));
  auto login = imap_command(
      c, fmt::format("LOGIN {} {}", imap_quote(mail_login_name(settings)), imap_quote(settings.mail_password)));
  if (!login) return std::unexpected(login.error());
  if (!login->ok)
    return std::unexpected(std::string(
        "E-mail login refused: check the address, the password (many providers need an app password) and the IMAP "
        "server."));
  return c;
}

std::expected<ImapConnection, std::string> imap_connect(const settings::Connectors& settings, const ImapOptions& options) {
  // Dropping a control character would log in with another password than the user's; refuse it.
  if (has_control(settings.mail_password))
    return std::unexpected(std::string(
        "The mail password contains a control character (such as a tab or a line break), which IMAP cannot send. "
        "Check it under Settings → Connectors."));
  // The trimmed name serves the lookup, the certificate check and the error texts alike.
  const std::string host(helpers::trim(settings.imap_host));
  const std::uint16_t port = settings.imap_port == 0 ? 993 : settings.imap_port;
  auto fd = tcp_connect(host, port, Clock::now() + options.connect, options.stop);
  if (!fd) {
    if (fd.error().timed_out) return std::unexpected(fmt::format("IMAP {}:{} does not answer.", host, port));
    if (fd.error().message == kCancelled) return std::unexpected(fd.error().message);
    return std::unexpected(fmt::format("IMAP {}:{}: {}", host, port, fd.error().message));
  }
  // start_tls owns the descriptor from here on, also when it fails, so there is nothing to close
  // on the error path.
  auto stream = start_tls(*fd, host, options);
  if (!stream) return std::unexpected(stream.error());
  return imap_connect_over(std::move(*stream), settings, options);
}

// Cuts the response text at "* " and reads one summary from each piece that has a FETCH and a
// readable UID. A message whose header is absent or cannot be parsed still appears, with uid and
// unread flag but empty fields.
std::vector<MailSummary> parse_fetch_summaries(const ImapResponse& response) {
  std::vector<MailSummary> out;
  auto pieces = helpers::split_on(response.text, "* ");
  // Piece 0 is what stands before the first "* " and belongs to no message.
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    std::string_view part = pieces[i];
    if (part.find("FETCH") == std::string_view::npos) continue;
    std::optional<std::uint32_t> uid;
    for (auto at = part.find("UID "); at != std::string_view::npos; at = part.find("UID ", at + 1)) {
      auto digits_at = at + 4;
      auto end = digits_at;
      while (end < part.size() && part[end] >= '0' && part[end] <= '9') ++end;
      // "UID " without digits is passed over. The closing line "a4 OK UID FETCH completed" hangs
      // on the last piece and contains both words; since no number follows, it yields no message
      // by itself.
      if (end == digits_at) continue;
      std::uint32_t v = 0;
      auto [p, ec] = std::from_chars(part.data() + digits_at, part.data() + end, v);
      if (ec == std::errc()) uid = v;
      break;  // the first match decides, also when its digits do not fit
    }
    if (!uid) continue;
    MailSummary s;
    s.uid = *uid;
    s.unread = part.find("\\Seen") == std::string_view::npos;
    auto open = part.find('\x01');
    if (open != std::string_view::npos) {
      auto close = part.find('\x01', open + 1);
      std::size_t index = 0;
      // Without a closing marker digits is empty, from_chars fails, and the test below refuses the
      // index 0 that was merely preset.
      auto digits = part.substr(open + 1, close == std::string_view::npos ? 0 : close - open - 1);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      if (close != std::string_view::npos && ec == std::errc() && p == digits.data() + digits.size() &&
          index < response.literals.size()) {
        if (auto mail = parse_mail(response.literals[index])) {
          s.from = mail->from;
          s.subject = mail->subject;
          if (mail->date) s.date = format_local_time(*mail->date);
        }
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Takes over a logged-in connection and uses it up. Where the server has answered, it is logged
// out; after a broken exchange it is simply closed by its destructor. The result is sorted by UID,
// highest first.
std::expected<std::vector<MailSummary>, std::string> list_mail_on(ImapConnection&& connection, std::string_view folder,
                                                                 std::string_view search, std::uint64_t count) {
  ImapConnection c = std::move(connection);
  // EXAMINE opens the folder read-only, so listing does not change any flags.
  auto examine = imap_command(c, "EXAMINE " + imap_quote(imap_folder_name(folder)));
  if (!examine) return std::unexpected(examine.error());
  if (!examine->ok) {
    imap_logout(std::move(c));
    return std::unexpected(fmt::format("Folder not found: {}", folder));
  }
  std::string wanted(helpers::trim(search));
  std::string lower = wanted;
  for (auto& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  std::string criteria;
  if (lower == "unread" || lower == "ungelesen") criteria = "UNSEEN";
  else if (wanted.empty()) criteria = "ALL";
  else {
    auto q = imap_quote(wanted);
    // OR takes exactly two search keys, so three need it twice: (FROM or SUBJECT) or BODY.
    criteria = fmt::format("OR OR FROM {0} SUBJECT {0} BODY {0}", q);
  }
  auto found = imap_command(c, "UID SEARCH CHARSET UTF-8 " + criteria);
  if (!found) return std::unexpected(found.error());
  if (!found->ok) {
    // Some servers refuse the CHARSET argument, so the same search is tried once without it.
    found = imap_command(c, "UID SEARCH " + criteria);
    if (!found) return std::unexpected(found.error());
  }
  auto uids = imap_search_uids(found->text);
  std::sort(uids.begin(), uids.end());
  // A count of 0 becomes 1 and 200 becomes 50.
  const std::size_t take = std::size_t(std::clamp<std::uint64_t>(count, 1, 50));
  if (uids.empty()) {
    imap_logout(std::move(c));
    return std::vector<MailSummary>{};
  }
  std::string list;
  for (std::size_t i = 0; i < take && i < uids.size(); ++i) {
    if (!list.empty()) list += ',';
    // Walks the ascending list from its end, as higher UIDs were added to the folder later: 3, 8,
    // 12 with take 2 gives "12,8".
    list += std::to_string(uids[uids.size() - 1 - i]);
  }
  // BODY.PEEK reads the header fields without setting \Seen, and FLAGS brings the value the unread
  // flag is taken from.
  auto fetched = imap_command(c, fmt::format("UID FETCH {} (UID FLAGS BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])", list));
  if (!fetched) return std::unexpected(fetched.error());
  imap_logout(std::move(c));
  auto summaries = parse_fetch_summaries(*fetched);
  // The order asked for in the UID list does not bind the server, which may answer in mailbox
  // order, so the sorting is done here.
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const MailSummary& a, const MailSummary& b) { return a.uid > b.uid; });
  return summaries;
}

// Opens a new connection for each call; connect and login errors are passed on unchanged.
std::expected<std::vector<MailSummary>, std::string> list_mail(const settings::Connectors& c, std::string_view folder,
                                                              std::string_view search, std::uint64_t count,
                                                              const ImapOptions& options) {
  auto connection = imap_connect(c, options);
  if (!connection) return std::unexpected(connection.error());
  return list_mail_on(std::move(*connection), folder, search, count);
}


}  // namespace velk::connectors
