#pragma once
// The one message a buyer and a host exchange on a mesh chat stream: a JSON object tagged by
// "t", written compact with the tag first and the fields in declared order.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "mesh/wire/records.hpp"

namespace velk::mesh {

namespace msg {
struct Hello {
  Signed reservation;
  bool operator==(const Hello&) const = default;
};
struct Start {
  std::string chat;
  std::string model;
  std::vector<json::Json> messages;
  json::Json params;
  bool operator==(const Start&) const = default;
};
struct Next {
  std::string chat;
  std::vector<json::Json> messages;
  json::Json params;
  bool operator==(const Next&) const = default;
};
struct Delta {
  std::string chat;
  std::string text;
  std::string reasoning;  // written only when not empty
  bool operator==(const Delta&) const = default;
};
struct Done {
  std::string chat;
  std::string finish;
  Receipt receipt;
  std::string host_sig;
  bool operator==(const Done&) const = default;
};
struct Ack {
  std::string chat;
  std::string buyer_sig;
  bool operator==(const Ack&) const = default;
};
struct Unknown {
  std::string chat;
  bool operator==(const Unknown&) const = default;
};
struct End {
  std::string chat;
  bool operator==(const End&) const = default;
};
struct Bye {
  bool operator==(const Bye&) const = default;
};
struct Error {
  std::string chat;
  std::string code;
  std::string message;
  bool operator==(const Error&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};
}  // namespace msg

// In declaration order; the index is the variant's place in the tag list.
using Msg = std::variant<msg::Hello, msg::Start, msg::Next, msg::Delta, msg::Done, msg::Ack, msg::Unknown,
                         msg::End, msg::Bye, msg::Error, msg::Ping, msg::Pong>;

// "hello", "start", ... for the message's variant.
std::string_view msg_tag(const Msg& message);

// Compact JSON: "t" first, then the fields; JSON values inside messages and params with their
// object keys in byte order.
std::string write_msg(const Msg& message);
void append_msg(std::string& out, const Msg& message);

// One JSON document as a message. Faults of the text itself and of the tag carry
// " at line L column C"; faults of a variant's fields carry no position.
std::expected<Msg, std::string> read_msg_json(std::string_view text);

}  // namespace velk::mesh
