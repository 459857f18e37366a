#pragma once
// The local API's bearer token: 64 lower-case hex digits (32 random bytes) in `local-api.token` of
// the data folder. Programs on this computer send it as "Authorization: Bearer <token>"; the
// window shows it (get_local_api_token) and makes a new one (renew_local_api_token). Every guarded
// request looks at the file (its token is read again whenever the file changed), so a new token
// takes effect with the next request.
//
// Writes go through util::write_atomic with mode 0600, so a reader never sees half a token, and
// they are serialised within the process, so two requests that find a damaged file write one
// token, not two. A damaged file (not 64 hex digits after trimming) is replaced with a log line.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velk::proxy {

inline constexpr std::string_view kTokenFileName = "local-api.token";

// 32 bytes from the operating system's random source as 64 lower-case hex digits.
std::expected<std::string, std::string> new_api_token();

// The trimmed content when it is a token (exactly 64 hex digits of either case), else none.
std::optional<std::string> accepted_token(std::string_view content);

// The token from `<data_dir>/local-api.token`; a missing or damaged file is replaced by a new
// token first. Errors: the system's text when the file cannot be written.
std::expected<std::string, std::string> read_api_token(const std::filesystem::path& data_dir);
// Writes a new token over the file and returns it.
std::expected<std::string, std::string> renew_api_token(const std::filesystem::path& data_dir);

// The token a request presents: the text after "Bearer " (exact case, one blank) of the
// Authorization header, trimmed; empty when the header is absent, malformed or not a bearer.
std::string presented_token(std::optional<std::string_view> authorization);
// Whether the header carries `expected`, compared in constant time; never for an empty token.
bool bearer_matches(std::optional<std::string_view> authorization, std::string_view expected);
// Whether the header carries the token stored in `<data_dir>/local-api.token`; false when the file
// holds none (it is never written here).
bool presents_api_token(std::optional<std::string_view> authorization, const std::filesystem::path& data_dir);

}  // namespace velk::proxy
