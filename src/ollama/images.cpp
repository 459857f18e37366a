#include "ollama/images.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>
#include <webp/decode.h>

#include <memory>

namespace velk::ollama {
namespace {

enum class Format { png, jpeg, gif, webp };

struct Header {
  Format format;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t extra_per_pixel = 0;  // decoder memory beyond the picture itself
  std::string_view bytes;             // what the decoder gets (a GIF cut after its first frame)
};

unsigned byte_at(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }
std::uint64_t be16(std::string_view b, std::size_t i) { return (byte_at(b, i) << 8) | byte_at(b, i + 1); }
std::uint64_t le16(std::string_view b, std::size_t i) { return byte_at(b, i) | (byte_at(b, i + 1) << 8); }
std::uint64_t be32(std::string_view b, std::size_t i) { return (be16(b, i) << 16) | be16(b, i + 2); }

std::string trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string encode_base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Standard base64 with canonical padding only: the text must come back unchanged when the bytes
// are encoded again.
std::optional<std::string> decode_canonical_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * (text.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  if (text.ends_with("==")) size -= 2;
  else if (text.ends_with("=")) size -= 1;
  out.resize(size);
  if (encode_base64(out) != text) return std::nullopt;
  return out;
}

std::optional<Header> png_header(std::string_view b) {
  // The signature, then the IHDR chunk: length, type, width, height.
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
  return Header{Format::png, be32(b, 16), be32(b, 20), 0, b};
}

std::optional<Header> jpeg_header(std::string_view b) {
  // Segments up to the first frame header, which holds the size and the component count.
  std::size_t pos = 2;
  while (pos + 4 <= b.size()) {
    if (byte_at(b, pos) != 0xFF) return std::nullopt;
    const unsigned marker = byte_at(b, pos + 1);
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length follows
      pos += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // ends or scans before any frame header
    const std::size_t length = be16(b, pos + 2);
    if (length < 2) return std::nullopt;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (pos + 10 > b.size()) return std::nullopt;
      const std::uint64_t components = byte_at(b, pos + 9);
      // A progressive picture keeps every coefficient (two bytes each) until its last scan.
      const bool progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
      return Header{Format::jpeg, be16(b, pos + 7), be16(b, pos + 5), progressive ? 2 * components : 0, b};
    }
    pos += 2 + length;
  }
  return std::nullopt;
}

// Skips a run of data sub-blocks starting at `pos`; the position after the terminator, or none.
std::optional<std::size_t> skip_sub_blocks(std::string_view b, std::size_t pos) {
  while (pos < b.size()) {
    const std::size_t n = byte_at(b, pos);
    if (n == 0) return pos + 1;
    pos += n + 1;
  }
  return std::nullopt;
}

// Only the first frame of a GIF is the picture; the rest of an animation is cut off, so the
// decoder never holds more than one frame. The canvas covers the screen and that frame.
std::optional<Header> gif_header(std::string_view b, std::string& cut) {
  if (b.size() < 13) return std::nullopt;
  std::uint64_t width = le16(b, 6), height = le16(b, 8);
  const unsigned flags = byte_at(b, 10);
  std::size_t pos = 13 + ((flags & 0x80) ? 3u * (2u << (flags & 7)) : 0u);
  while (pos < b.size()) {
    const unsigned block = byte_at(b, pos);
    if (block == 0x21) {  // extension: label, then sub-blocks
      if (pos + 2 > b.size()) return std::nullopt;
      auto next = skip_sub_blocks(b, pos + 2);
      if (!next) return std::nullopt;
      pos = *next;
    } else if (block == 0x2C) {  // image descriptor
      if (pos + 10 > b.size()) return std::nullopt;
      width = std::max(width, le16(b, pos + 1) + le16(b, pos + 5));
      height = std::max(height, le16(b, pos + 3) + le16(b, pos + 7));
      const unsigned local = byte_at(b, pos + 9);
      pos += 10 + ((local & 0x80) ? 3u * (2u << (local & 7)) : 0u);
      if (pos >= b.size()) return std::nullopt;
      auto next = skip_sub_blocks(b, pos + 1);  // after the code size byte
      if (!next) return std::nullopt;
      cut.assign(b.substr(0, *next));
      cut.push_back('\x3B');  // trailer
      return Header{Format::gif, width, height, 0, cut};
    } else {
      return std::nullopt;  // the trailer before any frame, or no block at all
    }
  }
  return std::nullopt;
}

std::optional<Header> webp_header(std::string_view b) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(b.data()), b.size(), &features) != VP8_STATUS_OK)
    return std::nullopt;
  if (features.has_animation || features.width <= 0 || features.height <= 0) return std::nullopt;
  return Header{Format::webp, static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height),
                0, b};
}

// The format by the leading signature bytes, with the size the header announces.
std::optional<Header> read_header(std::string_view b, std::string& gif_cut) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return png_header(b);
  if (b.size() >= 3 && byte_at(b, 0) == 0xFF && byte_at(b, 1) == 0xD8 && byte_at(b, 2) == 0xFF) return jpeg_header(b);
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return gif_header(b, gif_cut);
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return webp_header(b);
  return std::nullopt;
}

bool within_budget(const Header& h) {
  if (h.width == 0 || h.height == 0 || h.width > 0xFFFFFF || h.height > 0xFFFFFF) return false;
  const std::uint64_t pixels = h.width * h.height;
  return pixels * (4 + h.extra_per_pixel) <= kMaxDecodeBytes;
}

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, Unref>;

// The loader is named by the recognised format, so no other loader of the library ever sees the
// bytes.
PixbufPtr decode_with_loader(const char* type, std::string_view bytes) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
  if (!loader) {
    g_clear_error(&error);
    return nullptr;
  }
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  g_clear_error(&error);
  ok = gdk_pixbuf_loader_close(loader, &error) && ok;  // closed in every case
  g_clear_error(&error);
  PixbufPtr pixbuf;
  if (ok) {
    if (GdkPixbuf* got = gdk_pixbuf_loader_get_pixbuf(loader)) pixbuf.reset(GDK_PIXBUF(g_object_ref(got)));
  }
  g_object_unref(loader);
  return pixbuf;
}

PixbufPtr decode_webp(std::string_view bytes) {
  int width = 0, height = 0;
  std::uint8_t* pixels = WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &width, &height);
  if (!pixels) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      pixels, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
      [](guchar* data, gpointer) { WebPFree(data); }, nullptr);
  if (!pixbuf) WebPFree(pixels);
  return PixbufPtr(pixbuf);
}

std::optional<std::string> encode_png(GdkPixbuf* pixbuf) {
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  // Fast compression; the PNG writer filters every row adaptively on its own.
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, "compression", "1", nullptr);
  g_clear_error(&error);
  if (!saved || !buffer) {
    g_free(buffer);
    return std::nullopt;
  }
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

}  // namespace

std::optional<std::string> picture_as_png(std::string_view bytes) {
  std::string gif_cut;
  auto header = read_header(bytes, gif_cut);
  if (!header || !within_budget(*header)) return std::nullopt;
  PixbufPtr pixbuf;
  switch (header->format) {
    case Format::png: pixbuf = decode_with_loader("png", header->bytes); break;
    case Format::jpeg: pixbuf = decode_with_loader("jpeg", header->bytes); break;
    case Format::gif: pixbuf = decode_with_loader("gif", header->bytes); break;
    case Format::webp: pixbuf = decode_webp(header->bytes); break;
  }
  if (!pixbuf) return std::nullopt;
  return encode_png(pixbuf.get());
}

json::Json image_inputs(json::Json message) {
  if (!message.is_object()) return message;
  auto images = message.find("images");
  if (images == message.end() || !images->is_array()) return message;
  json::Json kept = json::Json::array();
  for (const auto& picture : *images) {
    if (!picture.is_string() || picture.get_ref<const std::string&>().size() > kMaxPictureText) continue;
    auto bytes = decode_canonical_base64(trim(picture.get_ref<const std::string&>()));
    if (!bytes) continue;
    if (auto png = picture_as_png(*bytes)) kept.push_back(encode_base64(*png));
  }
  if (kept.empty()) message.erase("images");
  else message["images"] = std::move(kept);
  return message;
}

}  // namespace velk::ollama
