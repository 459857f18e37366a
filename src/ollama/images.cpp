#include "ollama/images.hpp"

#include <gif_lib.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <webp/decode.h>
#include <zlib.h>

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "util/ascii.hpp"
#include "util/base64.hpp"

namespace velk::ollama {
namespace {

enum class Format { png, jpeg, gif, webp };

// How much larger than its source file a PNG may come out (twice, and a kilobyte for the
// smallest) before a JPEG is weighed against it.
constexpr std::size_t kPngGrowth = 2;
constexpr std::size_t kPngSlack = 1024;

struct Header {
  Format format;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  // The most memory decoding and writing again take per pixel of the picture, and beyond it.
  std::uint64_t per_pixel = 0;
  std::uint64_t fixed = 0;
  std::string_view bytes;  // what the decoder gets (a GIF cut after its first frame)
};

unsigned byte_at(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }
std::uint64_t be16(std::string_view b, std::size_t i) { return (byte_at(b, i) << 8) | byte_at(b, i + 1); }
std::uint64_t le16(std::string_view b, std::size_t i) { return byte_at(b, i) | (byte_at(b, i + 1) << 8); }
std::uint64_t be32(std::string_view b, std::size_t i) { return (be16(b, i) << 16) | be16(b, i + 2); }

// Standard base64 with canonical padding only; an empty text is no picture.
std::optional<std::string> decode_canonical_base64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto bytes = util::base64_decode(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Bytes per pixel while the PNG is written from `channels` 8-bit samples: the decoded picture, its
// filtered rows, the compressed stream (which grows past them while it is built) and the file.
// Decoding is over by then, so a picture's cost is the larger of the two.
constexpr std::uint64_t write_cost(std::uint64_t channels) { return 5 * channels; }

std::optional<Header> png_header(std::string_view b) {
  // The signature, then the IHDR chunk: length, type, width, height, depth, colour type, ...,
  // interlace.
  if (b.size() < 33 || b.substr(12, 4) != "IHDR") return std::nullopt;
  const std::uint64_t depth = byte_at(b, 24), colour = byte_at(b, 25);
  std::uint64_t channels = 0, out = 0;  // samples in the file, channels of the decoded picture
  switch (colour) {
    case 0: channels = 1, out = 2; break;  // grey; a transparent colour adds alpha
    case 2: channels = 3, out = 4; break;
    case 3: channels = 1, out = 4; break;  // palette, expanded
    case 4: channels = 2, out = 2; break;
    case 6: channels = 4, out = 4; break;
    default: return std::nullopt;
  }
  const std::uint64_t sample = depth == 16 ? 2 : 1;
  // The inflated rows (the decoder may double its buffer once), the picture at the file's depth,
  // the passes of an interlaced one, and the 8-bit copy of a 16-bit one.
  const std::uint64_t decode = 2 * (channels * sample + 1) + out * sample * (byte_at(b, 28) == 1 ? 2 : 1) +
                               (sample == 2 ? out : 0);
  // The concatenated compressed data, held twice while its buffer grows.
  return Header{Format::png, be32(b, 16), be32(b, 20), std::max(decode, write_cost(out)), 2 * b.size(), b};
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
      if (components == 0) return std::nullopt;
      const bool progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
      // A plane per component (padded to whole blocks, which the fixed part covers), the picture
      // (grey or RGB), and in a progressive picture every coefficient (two bytes each) until its
      // last scan.
      const std::uint64_t width = be16(b, pos + 7), height = be16(b, pos + 5);
      const std::uint64_t out = components >= 3 ? 3 : 1;
      const std::uint64_t decode = components * (progressive ? 3 : 1) + out;
      const std::uint64_t padding = (width + height + 32) * 32 * components * 3;
      return Header{Format::jpeg, width, height, std::max(decode, write_cost(out)), padding, b};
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
      // The frame's colour indices and the RGBA canvas.
      return Header{Format::gif, width, height, std::max<std::uint64_t>(1 + 4, write_cost(4)), 0, cut};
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
  // A lossless picture is decoded as 32-bit pixels before it is written out.
  const std::uint64_t out = features.has_alpha ? 4 : 3;
  return Header{Format::webp, static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height),
                std::max(4 + out, write_cost(out)), 0, b};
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
  const std::uint64_t pixels = h.width * h.height;  // below 2^48, so the products below fit
  return pixels * h.per_pixel + h.fixed <= kMaxDecodeBytes;
}

// A decoded picture: rows of `channels` 8-bit samples, packed.
struct Pixels {
  int width = 0, height = 0, channels = 0;
  std::unique_ptr<std::uint8_t, void (*)(void*)> data{nullptr, std::free};
};

// The inflated size of a PNG's rows as its header gives them, every interlace pass counted.
std::uint64_t png_row_bytes(std::string_view b) {
  const std::uint64_t width = be32(b, 16), height = be32(b, 20), depth = byte_at(b, 24), colour = byte_at(b, 25);
  const std::uint64_t channels = colour == 0 || colour == 3 ? 1 : colour == 4 ? 2 : colour == 2 ? 3 : 4;
  const auto rows = [&](std::uint64_t w, std::uint64_t h) {
    return w == 0 || h == 0 ? 0 : h * (1 + (w * channels * depth + 7) / 8);
  };
  if (byte_at(b, 28) != 1) return rows(width, height);
  // The seven passes: their first column and row, and their steps.
  static constexpr std::array<std::array<std::uint64_t, 4>, 7> passes{{
      {0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};
  std::uint64_t total = 0;
  for (const auto& [x, y, dx, dy] : passes) total += rows((width + dx - 1 - x) / dx, (height + dy - 1 - y) / dy);
  return total;
}

}  // namespace

bool png_data_fits(std::string_view b) {
  if (b.size() < 33 || !b.starts_with("\x89PNG\r\n\x1a\n") || b.substr(12, 4) != "IHDR") return false;
  const std::uint64_t limit = png_row_bytes(b);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  std::vector<unsigned char> window(64 * 1024);
  std::uint64_t produced = 0;
  bool ok = true, ended = false, last = false;
  for (std::size_t pos = 8; ok && !last;) {
    if (b.size() - pos < 12) {  // the end chunk is missing
      ok = false;
      break;
    }
    const std::uint64_t length = be32(b, pos);
    const std::string_view type = b.substr(pos + 4, 4);
    if (length > b.size() - pos - 12) {
      ok = false;
      break;
    }
    last = type == "IEND";
    if (type == "IDAT" && !ended) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data() + pos + 8));
      z.avail_in = static_cast<uInt>(length);
      while (ok && !ended && z.avail_in > 0) {
        z.next_out = window.data();
        z.avail_out = static_cast<uInt>(window.size());
        const int r = inflate(&z, Z_NO_FLUSH);
        produced += window.size() - z.avail_out;
        if (produced > limit) ok = false;
        else if (r == Z_STREAM_END) ended = true;
        else if (r != Z_OK) ok = false;
      }
    }
    pos += 12 + length;
  }
  inflateEnd(&z);
  return ok;
}

namespace {

// PNG and JPEG. The signature was checked before, so the decoder, which tries every format it
// knows, takes the bytes as the format they claim and no other.
std::optional<Pixels> decode_stb(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  Pixels p;
  p.data = std::unique_ptr<std::uint8_t, void (*)(void*)>(
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                     &p.width, &p.height, &p.channels, 0),
      stbi_image_free);
  if (!p.data || p.channels < 1 || p.channels > 4) return std::nullopt;
  return p;
}

struct GifReader {
  std::string_view bytes;
  std::size_t pos = 0;
};

int read_gif_bytes(GifFileType* gif, GifByteType* into, int wanted) {
  auto* r = static_cast<GifReader*>(gif->UserData);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(wanted, 0)), r->bytes.size() - r->pos);
  std::copy_n(r->bytes.data() + r->pos, n, reinterpret_cast<char*>(into));
  r->pos += n;
  return static_cast<int>(n);
}

// The first frame on a canvas of `width` x `height`, transparent where the frame does not cover
// it and where the frame's transparent colour is.
std::optional<Pixels> decode_gif(std::string_view bytes, std::uint64_t width, std::uint64_t height) {
  GifReader reader{bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&reader, read_gif_bytes, &error);
  if (!gif) return std::nullopt;
  const auto close = [](GifFileType* g) {
    int ignored = 0;
    DGifCloseFile(g, &ignored);
  };
  std::unique_ptr<GifFileType, decltype(close)> owned(gif, close);

  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif, &record) != GIF_OK) return std::nullopt;
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) != GIF_OK) return std::nullopt;
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
        GraphicsControlBlock control;
        if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) transparent = control.TransparentColor;
      }
      while (block) {
        if (DGifGetExtensionNext(gif, &block) != GIF_OK) return std::nullopt;
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) return std::nullopt;  // the end before any frame
    if (DGifGetImageDesc(gif) != GIF_OK) return std::nullopt;
    break;
  }

  const GifImageDesc& frame = gif->Image;
  const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
  if (!colours || frame.Width <= 0 || frame.Height <= 0 || frame.Left < 0 || frame.Top < 0 ||
      static_cast<std::uint64_t>(frame.Left + frame.Width) > width ||
      static_cast<std::uint64_t>(frame.Top + frame.Height) > height)
    return std::nullopt;

  const auto fw = static_cast<std::size_t>(frame.Width), fh = static_cast<std::size_t>(frame.Height);
  std::vector<GifPixelType> indices(fw * fh);
  // Rows of an interlaced frame arrive in four passes.
  std::vector<std::size_t> order;
  order.reserve(fh);
  if (frame.Interlace) {
    for (const auto& [first, step] : std::array<std::array<std::size_t, 2>, 4>{{{0, 8}, {4, 8}, {2, 4}, {1, 2}}})
      for (std::size_t y = first; y < fh; y += step) order.push_back(y);
  } else {
    for (std::size_t y = 0; y < fh; ++y) order.push_back(y);
  }
  for (std::size_t y : order)
    if (DGifGetLine(gif, indices.data() + y * fw, frame.Width) != GIF_OK) return std::nullopt;

  Pixels p;
  p.width = static_cast<int>(width);
  p.height = static_cast<int>(height);
  p.channels = 4;
  p.data.reset(static_cast<std::uint8_t*>(std::calloc(width * height, 4)));
  if (!p.data) return std::nullopt;
  for (std::size_t y = 0; y < fh; ++y) {
    std::uint8_t* row = p.data.get() + ((frame.Top + y) * width + frame.Left) * 4;
    for (std::size_t x = 0; x < fw; ++x) {
      const int index = indices[y * fw + x];
      if (index == transparent || index >= colours->ColorCount) continue;  // stays transparent
      const GifColorType& c = colours->Colors[index];
      row[x * 4 + 0] = c.Red;
      row[x * 4 + 1] = c.Green;
      row[x * 4 + 2] = c.Blue;
      row[x * 4 + 3] = 0xFF;
    }
  }
  return p;
}

std::optional<Pixels> decode_webp(std::string_view bytes) {
  WebPBitstreamFeatures features;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  Pixels p;
  p.channels = features.has_alpha ? 4 : 3;
  std::uint8_t* pixels = features.has_alpha ? WebPDecodeRGBA(data, bytes.size(), &p.width, &p.height)
                                            : WebPDecodeRGB(data, bytes.size(), &p.width, &p.height);
  if (!pixels) return std::nullopt;
  p.data = std::unique_ptr<std::uint8_t, void (*)(void*)>(pixels, WebPFree);
  return p;
}

std::optional<std::string> encode_png(const Pixels& p) {
  std::string out;
  const auto append = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
  };
  // The writer's default compression and its choice of filter for each row.
  if (!stbi_write_png_to_func(append, &out, p.width, p.height, p.channels, p.data.get(), p.width * p.channels) ||
      out.empty())
    return std::nullopt;
  return out;
}

// Any accepted format decoded, within the budget and at the size its header announces.
std::optional<Pixels> decoded(std::string_view bytes) {
  std::string gif_cut;
  auto header = read_header(bytes, gif_cut);
  if (!header || !within_budget(*header)) return std::nullopt;
  std::optional<Pixels> pixels;
  switch (header->format) {
    case Format::png:
      if (png_data_fits(header->bytes)) pixels = decode_stb(header->bytes);
      break;
    case Format::jpeg: pixels = decode_stb(header->bytes); break;
    case Format::gif: pixels = decode_gif(header->bytes, header->width, header->height); break;
    case Format::webp: pixels = decode_webp(header->bytes); break;
  }
  // The decoder must have read the size the header announced, which the budget was checked on.
  if (!pixels || static_cast<std::uint64_t>(pixels->width) != header->width ||
      static_cast<std::uint64_t>(pixels->height) != header->height)
    return std::nullopt;
  return pixels;
}

std::optional<std::string> encode_jpeg(const Pixels& p) {
  std::string out;
  const auto append = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
  };
  if (!stbi_write_jpg_to_func(append, &out, p.width, p.height, p.channels, p.data.get(), 85) || out.empty())
    return std::nullopt;
  return out;
}

std::optional<Pixels> allocated(int width, int height, int channels) {
  Pixels p;
  p.width = width;
  p.height = height;
  p.channels = channels;
  p.data.reset(static_cast<std::uint8_t*>(
      std::malloc(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * channels)));
  if (!p.data) return std::nullopt;
  return p;
}

// Each new pixel the mean of the source pixels it covers.
std::optional<Pixels> scaled(const Pixels& p, int width, int height) {
  auto out = allocated(width, height, p.channels);
  if (!out) return std::nullopt;
  const std::size_t ch = static_cast<std::size_t>(p.channels);
  std::vector<std::uint64_t> sum(ch);
  for (int y = 0; y < height; ++y) {
    const std::size_t y0 = static_cast<std::size_t>(y) * p.height / height;
    const std::size_t y1 = std::max(y0 + 1, static_cast<std::size_t>(y + 1) * p.height / height);
    for (int x = 0; x < width; ++x) {
      const std::size_t x0 = static_cast<std::size_t>(x) * p.width / width;
      const std::size_t x1 = std::max(x0 + 1, static_cast<std::size_t>(x + 1) * p.width / width);
      std::fill(sum.begin(), sum.end(), 0);
      for (std::size_t sy = y0; sy < y1; ++sy) {
        const std::uint8_t* row = p.data.get() + (sy * p.width + x0) * ch;
        for (std::size_t i = 0; i < (x1 - x0) * ch; ++i) sum[i % ch] += row[i];
      }
      const std::uint64_t count = (y1 - y0) * (x1 - x0);
      std::uint8_t* dest = out->data.get() + (static_cast<std::size_t>(y) * width + x) * ch;
      for (std::size_t c = 0; c < ch; ++c) dest[c] = static_cast<std::uint8_t>(sum[c] / count);
    }
  }
  return out;
}

// The picture without its alpha samples when every pixel is opaque (JPEG has none); else none.
std::optional<Pixels> opaque(const Pixels& p) {
  if (p.channels != 2 && p.channels != 4) return std::nullopt;
  const std::size_t pixels = static_cast<std::size_t>(p.width) * p.height, ch = p.channels;
  for (std::size_t i = 0; i < pixels; ++i)
    if (p.data.get()[i * ch + ch - 1] != 0xFF) return std::nullopt;
  auto out = allocated(p.width, p.height, p.channels - 1);
  if (!out) return std::nullopt;
  for (std::size_t i = 0; i < pixels; ++i)
    std::copy_n(p.data.get() + i * ch, ch - 1, out->data.get() + i * (ch - 1));
  return out;
}

}  // namespace

std::optional<std::string> picture_as_png(std::string_view bytes) {
  auto pixels = decoded(bytes);
  if (!pixels) return std::nullopt;
  return encode_png(*pixels);
}

std::optional<BoundedPicture> picture_bounded(std::string_view bytes, int side, std::size_t max_bytes) {
  auto pixels = decoded(bytes);
  if (!pixels) return std::nullopt;
  constexpr int kSmallestSide = 64;
  const int longest = std::max(pixels->width, pixels->height);
  for (int bound = std::min(side, longest); bound >= std::min(kSmallestSide, longest); bound = bound * 3 / 4) {
    std::optional<Pixels> resized;
    if (longest > bound) {
      const auto fit = [&](int length) {
        return std::max(1, static_cast<int>(static_cast<std::int64_t>(length) * bound / longest));
      };
      resized = scaled(*pixels, fit(pixels->width), fit(pixels->height));
      if (!resized) return std::nullopt;
    }
    const Pixels& p = resized ? *resized : *pixels;
    const bool has_alpha = p.channels == 2 || p.channels == 4;
    // PNG is tried where it may fit (it keeps drawings exact); an opaque picture whose samples are
    // many times the bound (a photo) goes to JPEG at once, as its PNG would not fit.
    const std::uint64_t samples = static_cast<std::uint64_t>(p.width) * p.height * p.channels;
    std::optional<std::string> png;
    if (has_alpha || samples <= 4 * static_cast<std::uint64_t>(max_bytes)) png = encode_png(p);
    if (png && png->size() > max_bytes) png.reset();
    auto without_alpha = has_alpha ? opaque(p) : std::nullopt;
    const bool jpeg_fits_it = !has_alpha || without_alpha;
    // A PNG much larger than its source (a photo-like GIF or WebP) is worth a JPEG's look.
    if (png && (!jpeg_fits_it || png->size() <= kPngGrowth * bytes.size() + kPngSlack))
      return BoundedPicture{std::move(*png), "image/png"};
    if (jpeg_fits_it)
      if (auto jpeg = encode_jpeg(without_alpha ? *without_alpha : p);
          jpeg && jpeg->size() <= max_bytes && (!png || jpeg->size() < png->size()))
        return BoundedPicture{std::move(*jpeg), "image/jpeg"};
    if (png) return BoundedPicture{std::move(*png), "image/png"};
    if (bound <= kSmallestSide) break;
  }
  return std::nullopt;
}

std::optional<PictureHeader> picture_header(std::string_view bytes) {
  std::string gif_cut;
  auto header = read_header(bytes, gif_cut);
  if (!header || header->width == 0 || header->height == 0) return std::nullopt;
  static constexpr std::string_view kTypes[] = {"image/png", "image/jpeg", "image/gif", "image/webp"};
  return PictureHeader{kTypes[static_cast<int>(header->format)], header->width, header->height};
}

namespace {

// Pictures already looked at, by the digest of what came: a chat's history brings the same
// pictures with every turn (to the buyer's check, the host's intake, the local API), and looking at
// one means decoding it; a GIF, a WebP or a large photo is even written again. What one came out as
// is kept within a bound of bytes, the least recently used going first. Only what opened is kept:
// a picture that did not is looked at again.
class Looked {
 public:
  std::optional<std::string> find(const std::string& key) {
    std::lock_guard guard(lock_);
    auto it = at_.find(key);
    if (it == at_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void keep(std::string key, std::string value) {
    const std::size_t size = key.size() + value.size();
    if (size > kEntryBytes) return;
    std::lock_guard guard(lock_);
    if (at_.contains(key)) return;
    order_.emplace_front(std::move(key), std::move(value));
    at_.emplace(order_.front().first, order_.begin());
    bytes_ += size;
    while (bytes_ > kBytes && !order_.empty()) {
      bytes_ -= order_.back().first.size() + order_.back().second.size();
      at_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  static constexpr std::size_t kBytes = 48u << 20;
  static constexpr std::size_t kEntryBytes = 8u << 20;
  std::mutex lock_;
  std::list<std::pair<std::string, std::string>> order_;  // most recently used first
  std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> at_;
  std::size_t bytes_ = 0;
};

Looked& looked() {
  static auto* l = new Looked();
  return *l;
}

std::string digest_of(std::string_view bytes) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

std::optional<BoundedPicture> fitted_for_model(std::string_view bytes, int side, std::size_t max_bytes) {
  auto header = picture_header(bytes);
  if (!header) return std::nullopt;
  const bool taken_as_is = header->type == "image/png" || header->type == "image/jpeg";
  if (taken_as_is && bytes.size() <= max_bytes && std::max(header->width, header->height) <= static_cast<std::uint64_t>(side)) {
    // Decoded once to see that it opens (a header alone passes a broken file), never written again.
    if (!decoded(bytes)) return std::nullopt;
    return BoundedPicture{std::string(bytes), header->type};
  }
  return picture_bounded(bytes, side, max_bytes);
}

// What a picture's text became for the local server: itself (an empty text), or the PNG's base64.
std::optional<std::string> server_input(std::string_view text) {
  auto bytes = decode_canonical_base64(text);
  if (!bytes) return std::nullopt;
  // A PNG or JPEG that decodes goes on as it came: the server reads both, and writing a photo
  // again as PNG made it many times larger and took seconds.
  std::string gif_cut;
  if (auto header = read_header(*bytes, gif_cut);
      header && (header->format == Format::png || header->format == Format::jpeg)) {
    if (decoded(*bytes)) return std::string();
    return std::nullopt;
  }
  if (auto png = picture_as_png(*bytes)) return util::base64_encode(*png);
  return std::nullopt;
}

}  // namespace

std::optional<BoundedPicture> picture_for_model(std::string_view bytes, int side, std::size_t max_bytes) {
  const std::string key = fmt::format("fit {} {} ", side, max_bytes) + digest_of(bytes);
  if (auto seen = looked().find(key)) {
    // "=" and its type: as it came; else the type's letter and what was written.
    if (seen->empty()) return std::nullopt;
    const std::string_view type = (*seen)[1] == 'p' ? "image/png" : "image/jpeg";
    if ((*seen)[0] == '=') return BoundedPicture{std::string(bytes), type};
    return BoundedPicture{seen->substr(2), type};
  }
  auto fitted = fitted_for_model(bytes, side, max_bytes);
  if (!fitted) return std::nullopt;
  const char type = fitted->type == "image/png" ? 'p' : 'j';
  const bool as_is = fitted->bytes == bytes;
  looked().keep(key, as_is ? std::string{'=', type} : std::string{'+', type} + fitted->bytes);
  return fitted;
}

json::Json image_inputs(json::Json message, std::string_view scope) {
  if (!message.is_object()) return message;
  auto images = message.find("images");
  if (images == message.end() || !images->is_array()) return message;
  json::Json kept = json::Json::array();
  for (const auto& picture : *images) {
    if (!picture.is_string() || picture.get_ref<const std::string&>().size() > kMaxPictureText) continue;
    const std::string_view text = util::trim_ascii(picture.get_ref<const std::string&>());
    const std::string key = fmt::format("in {} {} ", scope.size(), scope) + digest_of(text);
    std::optional<std::string> input = looked().find(key);
    if (!input) {
      input = server_input(text);
      if (!input) continue;
      looked().keep(key, *input);
    }
    kept.push_back(input->empty() ? std::string(text) : std::move(*input));
  }
  if (kept.empty()) message.erase("images");
  else message["images"] = std::move(kept);
  return message;
}

}  // namespace velk::ollama
