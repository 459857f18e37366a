#include <fmt/format.h>

#include <span>

#include <array>
#include <charconv>
#include <ctime>

#include "helpers/unicode.hpp"
#include "media/media.hpp"
#include "util/time_text.hpp"

namespace velk::media {
namespace {

constexpr std::array<std::string_view, 10> kAspects = {"1:1", "4:3", "3:4", "3:2", "2:3",
                                                       "5:4", "4:5", "16:9", "9:16", "21:9"};

std::optional<std::uint32_t> duration_token(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.ends_with('s')) t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  if (value < 1 || value > 60) return std::nullopt;
  return value;
}

bool image_token(std::string_view t) {
  return t.starts_with("http://") || t.starts_with("https://") || t.starts_with('~') || t.starts_with('/') ||
         t.find('.') != std::string_view::npos;
}

// Tokens end at Unicode white space and at commas.
std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    if (end > start) out.push_back(text.substr(start, end - start));
  };
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    char32_t c = helpers::decode_char(text, i, len);
    if (c == ',' || helpers::is_white_space(c)) {
      flush(i);
      start = i + len;
    }
    i += len;
  }
  flush(text.size());
  return out;
}

}  // namespace

MediaOptions parse_options(std::string_view input) {
  MediaOptions o;
  auto sep = input.find(":::");
  if (sep == std::string_view::npos) {
    o.description = std::string(helpers::trim(input));
    return o;
  }
  o.description = std::string(helpers::trim(input.substr(0, sep)));
  for (auto token : tokens(helpers::trim(input.substr(sep + 3)))) {
    const std::string lower = helpers::to_lower(token);
    if (std::find(kAspects.begin(), kAspects.end(), lower) != kAspects.end()) {
      o.aspect = lower;
    } else if (auto seconds = duration_token(lower)) {
      o.duration = *seconds;
    } else if (lower == "soul" || lower == "kling" || lower == "hailuo") {
      o.model = lower;
    } else if (image_token(lower)) {
      o.image = std::string(token);
    }
  }
  return o;
}

std::string file_name(bool video, std::string_view stamp, std::size_t n, std::string_view ext) {
  std::string suffix = n <= 1 ? std::string() : fmt::format("-{}", n);
  return fmt::format("{}-{}{}.{}", video ? "video" : "bild", stamp, suffix, ext);
}

std::string media_extension(std::string_view ext, bool video) {
  static constexpr std::string_view kImages[] = {"png", "jpg", "jpeg", "webp", "gif"};
  static constexpr std::string_view kVideos[] = {"mp4", "webm", "mov"};
  std::string lower;
  for (char c : ext) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  for (std::string_view known : video ? std::span<const std::string_view>(kVideos) : std::span<const std::string_view>(kImages))
    if (lower == known) return lower;
  return video ? "mp4" : "png";
}

std::string local_stamp() { return util::local_time_text(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S"); }

}  // namespace velk::media
