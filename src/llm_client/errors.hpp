#pragma once
// Turning failed provider answers and transport failures into model-call errors.
#include "llm_client/records.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace velk::net {
struct Error;
}

namespace velk::llm_client {

// The readable detail of an error body (possibly empty).
std::string error_body_message(std::string_view body);

// The error for a provider's HTTP status and body; retry_after is left for the caller.
LlmError provider_error_code(std::uint16_t status, std::string_view body, std::string_view model);

// The error for a transport failure (time-out, refused connection, anything else).
LlmError network_error_code(const net::Error& error, std::string_view model);

// The code of a failed call whose host in the shared network stopped answering (gone, or its
// model silent): the buyer moved to the other hosts in that call already, so asking again at
// once or after a wait finds no other.
inline constexpr std::string_view kSharedHostGone = "SHARED_HOST_GONE";

// Errors after which the route cannot serve now.
bool is_hard_error(const LlmError& error);

// A request refused as it is (too large, a picture that does not open or that no model sees: 413,
// 422): sending it again fails the same way, so the turn ends with the error's own words.
bool is_refused_as_is(const LlmError& error);

// An error with just a code and a message (no status, model or wait).
LlmError simple_error(std::string code, std::string message);

// A streamed answer whose body ended before the stream's end mark ("[DONE]", Anthropic's
// "message_stop"): the connection broke off, and what came is not the whole answer.
LlmError stream_cut_error(std::string_view model);

}  // namespace velk::llm_client
