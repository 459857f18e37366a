#pragma once
// Inside the MCP module: one open connection to a server. A local server runs in the sandbox and
// speaks over its standard streams; a remote one is reached message by message over HTTP.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "code/mcp/mcp.hpp"
#include "code/mod/sandbox.hpp"

namespace velk::code::mcp {

// One waiting request's answer; closed without an answer when the server's output ended.
struct AnswerSlot {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Json> answer;
  bool closed = false;
};

// The waiting requests of a local session, shared with its reader.
struct PendingTable {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<AnswerSlot>> slots;
  bool ended = false;  // the reader has finished; nothing will be answered any more
};

// The last part of a local server's error output.
struct ErrorTail {
  std::mutex mutex;
  std::string text;
  bool closed = false;  // the output has been read to its end
  std::condition_variable changed;
};

struct McpSession {
  bool remote = false;
  // Local servers.
  std::string pid_file;
  std::shared_ptr<PendingTable> pending;
  std::shared_ptr<ErrorTail> tail;
  std::mutex stdin_lock;
  std::mutex child_lock;
  std::unique_ptr<SandboxProcess> child;
  // Both kinds: the protocol version the handshake agreed on (under session_id_lock).
  std::string version;
  // Remote servers.
  std::mutex session_id_lock;
  std::optional<std::string> session_id;
  std::mutex reinit_lock;  // one new handshake at a time after the server forgot the session
  std::atomic<bool> tools_changed{false};  // an event stream said the tool list changed
  bool host_client = false;  // the system's own servers are reached from the host
  std::shared_ptr<Sandbox> sandbox;  // the others through curl inside the sandbox

  ~McpSession();
};

// The stderr tail's text, trimmed ("" when none).
std::string tail_text(const McpSession& session);
// Tells a running local server that the folders of its roots changed.
void tell_roots_changed(McpHandle& handle);
// Writes one whole line to a local server's standard input; the system's text on failure.
std::expected<void, std::string> write_line(McpSession& session, const std::string& line);

}  // namespace velk::code::mcp
