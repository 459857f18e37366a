#pragma once
// Pictures for the local model server: each picture a buyer sent is decoded, so the server only
// ever sees pictures this program could read; PNG and JPEG go on as they came, others as PNG.
// Decoding is processor work: callers run it on the task pool.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace velk::ollama {

// A picture's base64 text longer than this (16 MiB of bytes, plus the padding's slack) is dropped
// before it is decoded.
inline constexpr std::size_t kMaxPictureText = 22'369'625;
// The most memory decoding one picture and writing it again may take; a picture whose header asks
// for more is dropped without being decoded.
inline constexpr std::uint64_t kMaxDecodeBytes = 512ull * 1024 * 1024;

// The bytes of a PNG, JPEG, GIF (its first frame) or WebP picture, decoded and encoded again as a
// PNG file; none when the format is another one, the picture does not decode or it needs more
// than kMaxDecodeBytes.
std::optional<std::string> picture_as_png(std::string_view bytes);

// A picture for a route that takes PNG and JPEG only: its longest side at most `side` pixels and
// its file at most `max_bytes` bytes, in its own proportions. Written as PNG when that fits and
// is not much larger than the file it came from (a drawing), else as JPEG when it is opaque (a
// photo, which PNG writes many times larger), else as PNG; the side is stepped down until one
// fits. A GIF's first frame counts. None when the picture does not decode (as picture_as_png) or
// fits at no side of 64 pixels or more.
inline constexpr int kBoundedSide = 2048;
inline constexpr std::size_t kBoundedBytes = 1u << 20;
struct BoundedPicture {
  std::string bytes;
  std::string_view type;  // "image/png" or "image/jpeg"
};
std::optional<BoundedPicture> picture_bounded(std::string_view bytes, int side = kBoundedSide,
                                              std::size_t max_bytes = kBoundedBytes);

// What a picture's header says, nothing decoded: its type ("image/png", "image/jpeg",
// "image/gif", "image/webp") and size. None for another format or a header that does not read.
struct PictureHeader {
  std::string_view type;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};
std::optional<PictureHeader> picture_header(std::string_view bytes);

// A picture for a model's route: a PNG or JPEG within the bounds goes as it is, decoded once to
// see that it opens but never written again; any other, or one beyond the bounds, as
// picture_bounded writes it. None for a picture that does not decode.
std::optional<BoundedPicture> picture_for_model(std::string_view bytes, int side = kBoundedSide,
                                                std::size_t max_bytes = kBoundedBytes);

// Whether a PNG file's chunks stay within the file up to its end chunk and its image data inflates
// to no more than its header announces. The PNG decoder sizes its buffers by what the chunks claim
// and grows them for as long as the data goes on, so picture_as_png checks this first; the data is
// inflated into a small window that is thrown away.
bool png_data_fits(std::string_view png);

// The message with its "images" (base64 texts) each one the server can read: a PNG or JPEG that
// decodes as it came, any other re-encoded as a PNG file's base64 text; pictures that cannot be
// used are dropped, and the key with the last of them. A message without an "images" list comes
// back unchanged. Never fails. What each picture came out as is kept by its digest, so a picture
// that comes again (a chat's history brings it with every turn) is not decoded again; `scope`
// keeps the pictures of one sender apart from another's (a host's buyers: none learns from the
// host's speed which pictures another sent).
json::Json image_inputs(json::Json message, std::string_view scope = {});

}  // namespace velk::ollama
