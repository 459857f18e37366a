// Pictures re-encoded as PNG: the accepted formats come out as PNG files showing the same picture,
// everything else is dropped, and a picture too large to decode is dropped before decoding.
// Pictures for routes that take PNG and JPEG only come out within a bound of side and bytes.
#include "ollama/images.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <webp/encode.h>
#include <zlib.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>

namespace velk::ollama {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VELK_TESTDATA) + "/pictures/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string unbase64(std::string_view text) {
  std::string out(3 * (text.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  EXPECT_GE(n, 0);
  std::size_t size = static_cast<std::size_t>(std::max(n, 0));
  if (text.ends_with("==")) size -= 2;
  else if (text.ends_with("=")) size -= 1;
  out.resize(size);
  return out;
}

struct Rgb {
  int r, g, b;
};

// Reads a PNG file back (the PNG loader only) and answers its size and two pixels.
struct Seen {
  int width = 0, height = 0;
  Rgb left{}, right{};
  std::vector<std::array<int, 4>> rgba;  // every pixel, row by row; alpha 255 without alpha
  std::array<int, 4> at(int x, int y) const { return rgba[static_cast<std::size_t>(y * width + x)]; }
};
std::optional<Seen> read_png(const std::string& png) {
  if (!png.starts_with("\x89PNG\r\n\x1a\n")) return std::nullopt;
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (!loader) return std::nullopt;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error);
  g_clear_error(&error);
  ok = gdk_pixbuf_loader_close(loader, &error) && ok;
  g_clear_error(&error);
  std::optional<Seen> seen;
  if (GdkPixbuf* p = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
    Seen s;
    s.width = gdk_pixbuf_get_width(p);
    s.height = gdk_pixbuf_get_height(p);
    const guchar* px = gdk_pixbuf_read_pixels(p);
    const int stride = gdk_pixbuf_get_rowstride(p), channels = gdk_pixbuf_get_n_channels(p);
    auto at = [&](int x, int y) {
      const guchar* q = px + y * stride + x * channels;
      return Rgb{q[0], q[1], q[2]};
    };
    s.left = at(std::min(1, s.width - 1), s.height / 2);
    s.right = at(std::max(s.width - 2, 0), s.height / 2);
    for (int y = 0; y < s.height; ++y)
      for (int x = 0; x < s.width; ++x) {
        const guchar* q = px + y * stride + x * channels;
        s.rgba.push_back({q[0], q[1], q[2], channels == 4 ? q[3] : 255});
      }
    seen = s;
  }
  g_object_unref(loader);
  return seen;
}

bool near(Rgb got, Rgb want) {
  return std::abs(got.r - want.r) <= 24 && std::abs(got.g - want.g) <= 24 && std::abs(got.b - want.b) <= 24;
}

TEST(PictureAsPng, EveryAcceptedFormatComesOutAsTheSamePictureInPng) {
  // Each fixture is 16 x 8: red on the left half, blue on the right; the GIF's second frame is
  // green all over, and only its first frame counts.
  for (const char* name : {"picture.png", "picture.jpg", "picture_progressive.jpg", "animation.gif", "picture.webp"}) {
    SCOPED_TRACE(name);
    const std::string in = fixture(name);
    auto png = picture_as_png(in);
    ASSERT_TRUE(png);
    auto seen = read_png(*png);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->width, 16);
    EXPECT_EQ(seen->height, 8);
    EXPECT_TRUE(near(seen->left, {255, 0, 0})) << seen->left.r << "," << seen->left.g << "," << seen->left.b;
    EXPECT_TRUE(near(seen->right, {0, 0, 255})) << seen->right.r << "," << seen->right.g << "," << seen->right.b;
  }
}

TEST(PictureAsPng, OtherFormatsBrokenPicturesAndOversizedOnesAreDropped) {
  const std::string png = fixture("picture.png");
  const std::string jpeg = fixture("picture.jpg");
  const std::string gif = fixture("animation.gif");
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"garbage", "not a picture at all, just text"},
      {"bmp", std::string("BM") + std::string(60, '\0')},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>"},
      {"png signature only", png.substr(0, 8)},
      {"png cut in half", png.substr(0, png.size() / 2)},
      {"png with a broken body", png.substr(0, 40) + std::string(png.size() - 40, '\x55')},
      {"jpeg cut after its header", jpeg.substr(0, 200)},
      {"jpeg signature only", "\xFF\xD8\xFF"},
      {"gif header only", gif.substr(0, 13)},
      {"webp signature only", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)},
      // 12000 x 12000 pixels would take more than the decoding bound: dropped without decoding,
      // although the file itself is small and sound.
      {"oversized png", fixture("oversized.png")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(picture_as_png(c.bytes), std::nullopt);
  }
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  png += body;
  put32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

std::string deflate_all(const std::string& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                     static_cast<uLong>(raw.size())),
            Z_OK);
  out.resize(size);
  return out;
}

struct PngShape {
  const char* what;
  int width, height, colour, depth;
  bool interlaced;
};

int png_channels(int colour) { return colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1; }

// A PNG of the given shape whose pixels are `sample(x, y, channel)` (8-bit samples; other depths
// are all zero), with `extra` bytes of zero rows beyond what the header announces.
std::string make_png(const PngShape& shape, const std::function<int(int, int, int)>& sample, std::size_t extra = 0) {
  const int ch = png_channels(shape.colour);
  std::string raw;
  const auto rows = [&](int x0, int y0, int dx, int dy) {
    for (int y = y0; y < shape.height; y += dy) {
      raw.push_back('\0');  // no filter
      std::string row;
      for (int x = x0; x < shape.width; x += dx)
        for (int c = 0; c < ch; ++c) {
          if (shape.depth == 8) row.push_back(static_cast<char>(sample(x, y, c)));
          else if (shape.depth == 16) row += std::string(2, static_cast<char>(sample(x, y, c)));
        }
      if (shape.depth < 8) {
        const int pixels = (shape.width - x0 + dx - 1) / dx;
        row.assign(static_cast<std::size_t>((pixels * ch * shape.depth + 7) / 8), '\0');
      }
      raw += row;
    }
  };
  if (shape.interlaced) {
    for (const auto& [x0, y0, dx, dy] : std::array<std::array<int, 4>, 7>{
             {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}})
      if (x0 < shape.width && y0 < shape.height) rows(x0, y0, dx, dy);
  } else {
    rows(0, 0, 1, 1);
  }
  raw += std::string(extra, '\0');
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, static_cast<std::uint32_t>(shape.width));
  put32(ihdr, static_cast<std::uint32_t>(shape.height));
  ihdr += {static_cast<char>(shape.depth), static_cast<char>(shape.colour), 0, 0, static_cast<char>(shape.interlaced)};
  chunk(png, "IHDR", ihdr);
  if (shape.colour == 3) chunk(png, "PLTE", std::string("\xFF\x00\x00", 3));
  chunk(png, "IDAT", deflate_all(raw));
  chunk(png, "IEND", "");
  return png;
}

int red_blue(int x, int width, int c) { return (x < width / 2) == (c == 0) && c != 1 ? 255 : 0; }

TEST(PictureAsPng, PngsOfEveryShapeAreReadWhateverTheirDepthAndInterlacing) {
  const std::vector<PngShape> shapes = {
      {"grey 8-bit", 1, 1, 0, 8, false},       {"grey 1-bit, odd width", 10, 3, 0, 1, false},
      {"rgb 8-bit", 16, 8, 2, 8, false},        {"rgb 8-bit interlaced", 16, 8, 2, 8, true},
      {"rgba 16-bit interlaced", 3, 5, 6, 16, true}, {"palette 4-bit interlaced", 7, 7, 3, 4, true},
      {"grey-alpha interlaced, one column", 1, 9, 4, 8, true},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.what);
    const std::string png = make_png(shape, [&](int x, int, int c) { return red_blue(x, shape.width, c); });
    auto out = picture_as_png(png);
    ASSERT_TRUE(out);
    auto seen = read_png(*out);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->width, shape.width);
    EXPECT_EQ(seen->height, shape.height);
    if (shape.colour == 2) {
      EXPECT_TRUE(near(seen->left, {255, 0, 0}));
      EXPECT_TRUE(near(seen->right, {0, 0, 255}));
      EXPECT_EQ(seen->at(2, 7)[0], 255);  // a row of the last interlace pass
    }
  }
}

TEST(PictureAsPng, PngDataBeyondWhatItsHeaderAnnouncesIsDropped) {
  // A small picture with a flood of compressed data behind it would make the decoder grow its
  // buffer far past the bound its header was checked against.
  for (const PngShape& shape : {PngShape{"plain", 16, 8, 2, 8, false}, PngShape{"interlaced", 16, 8, 2, 8, true}}) {
    SCOPED_TRACE(shape.what);
    const auto colours = [&](int x, int, int c) { return red_blue(x, shape.width, c); };
    EXPECT_TRUE(png_data_fits(make_png(shape, colours)));
    EXPECT_TRUE(picture_as_png(make_png(shape, colours)));
    for (std::size_t extra : {1u, 4u << 20}) {
      EXPECT_FALSE(png_data_fits(make_png(shape, colours, extra))) << extra;
      EXPECT_EQ(picture_as_png(make_png(shape, colours, extra)), std::nullopt) << extra;
    }
  }
  // A chunk claiming more bytes than the file holds would have the decoder size its buffer by the
  // claim; a file without its end chunk is cut short.
  const std::string png = make_png({"plain", 16, 8, 2, 8, false}, [](int x, int, int c) { return red_blue(x, 16, c); });
  const std::size_t idat = png.find("IDAT") - 4;
  std::string claims_more = png;
  claims_more.replace(idat, 4, std::string("\x3F\xFF\xFF\xFF", 4));
  std::string no_end = png.substr(0, png.size() - 12);
  for (const std::string& bad : {claims_more, no_end}) {
    EXPECT_FALSE(png_data_fits(bad));
    EXPECT_EQ(picture_as_png(bad), std::nullopt);
  }
}

// Pictures in formats the PNG and JPEG decoder would read on its own; each is sound (the decoder
// takes it when asked directly), and none is accepted.
TEST(PictureAsPng, FormatsTheDecoderKnowsButThatAreNotAcceptedAreDropped) {
  std::string bmp = "BM";
  for (std::uint32_t v : {70u, 0u, 54u, 40u, 2u, 2u}) bmp += {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  bmp += {1, 0, 24, 0};  // planes, bits per pixel
  bmp += std::string(24, '\0');
  bmp += std::string(16, '\x40');  // two rows of two pixels, padded to four bytes
  std::string tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 24, 0};
  tga += std::string(12, '\x40');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"pnm", "P6\n2 2\n255\n" + std::string(12, '\x40')},
      {"bmp", bmp},
      {"tga", tga},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    int w = 0, h = 0, n = 0;
    stbi_uc* direct = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                            &w, &h, &n, 0);
    EXPECT_NE(direct, nullptr) << "the case must be a picture the decoder reads";
    stbi_image_free(direct);
    EXPECT_EQ(picture_as_png(bytes), std::nullopt);
  }
}

// A GIF writer into `out`.
GifFileType* gif_into(std::string& out) {
  int error = 0;
  return EGifOpen(&out,
                  [](GifFileType* g, const GifByteType* data, int n) {
                    static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), n);
                    return n;
                  },
                  &error);
}

// A GIF whose first frame is interlaced, covers part of its screen only and has a transparent
// colour; a second frame follows.
std::string make_gif() {
  std::string out;
  int error = 0;
  GifFileType* gif = gif_into(out);
  EXPECT_TRUE(gif);
  if (!gif) return out;
  const GifColorType colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifSetGifVersion(gif, true);
  EXPECT_EQ(EGifPutScreenDesc(gif, 8, 6, 2, 0, map), GIF_OK);
  GraphicsControlBlock control{};
  control.TransparentColor = 3;
  GifByteType extension[4];
  const std::size_t length = EGifGCBToExtension(&control, extension);
  EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension), GIF_OK);
  // The frame: 4 x 4 at (2, 1); row y is colour y % 3, its first pixel transparent. Interlaced
  // rows are written in their four passes.
  EXPECT_EQ(EGifPutImageDesc(gif, 2, 1, 4, 4, true, nullptr), GIF_OK);
  for (int y : {0, 2, 1, 3}) {
    GifPixelType row[4] = {3, GifPixelType(y % 3), GifPixelType(y % 3), GifPixelType(y % 3)};
    EXPECT_EQ(EGifPutLine(gif, row, 4), GIF_OK);
  }
  EXPECT_EQ(EGifPutImageDesc(gif, 0, 0, 8, 6, false, nullptr), GIF_OK);
  for (int y = 0; y < 6; ++y) {
    GifPixelType row[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(EGifPutLine(gif, row, 8), GIF_OK);
  }
  EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
  GifFreeMapObject(map);
  return out;
}

TEST(PictureAsPng, AGifsFirstFrameIsPlacedOnItsScreenWithItsTransparency) {
  auto png = picture_as_png(make_gif());
  ASSERT_TRUE(png);
  auto seen = read_png(*png);
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->width, 8);
  ASSERT_EQ(seen->height, 6);
  EXPECT_EQ(seen->at(0, 0)[3], 0) << "outside the frame";
  EXPECT_EQ(seen->at(7, 5)[3], 0) << "outside the frame";
  EXPECT_EQ(seen->at(2, 1)[3], 0) << "the transparent colour";
  using Px = std::array<int, 4>;
  EXPECT_EQ(seen->at(3, 1), (Px{255, 0, 0, 255}));  // frame row 0
  EXPECT_EQ(seen->at(4, 2), (Px{0, 255, 0, 255}));  // frame row 1
  EXPECT_EQ(seen->at(5, 3), (Px{0, 0, 255, 255}));  // frame row 2
  EXPECT_EQ(seen->at(3, 4), (Px{255, 0, 0, 255}));  // frame row 3
}

// A JPEG that decodes goes on as it came (written again as PNG a photo grew many times over);
// one whose data is broken behind a good header is dropped like any picture that does not open.
TEST(ImageInputs, KeepsTheUsablePicturesInOrderAJpegAsItCameAnOtherFormatAsPng) {
  const std::string jpeg_bytes = fixture("picture.jpg");
  const std::string jpeg = base64(jpeg_bytes);
  // Broken off a few bytes into its picture data.
  const std::string cut = jpeg_bytes.substr(0, jpeg_bytes.find("\xFF\xDA") + 20);
  const std::string broken_jpeg = base64(cut);
  const std::string gif = base64(fixture("animation.gif"));
  json::Json message = {
      {"content", "look"},
      {"images", {jpeg, "Qk0=", broken_jpeg, "not base64!", 5, gif.substr(0, gif.size() - 1), " " + gif + "\n"}},
      {"role", "user"}};
  ASSERT_TRUE(picture_header(cut)) << "its header reads";
  auto out = image_inputs(message);
  EXPECT_EQ(out["content"], "look");
  EXPECT_EQ(out["role"], "user");
  ASSERT_TRUE(out["images"].is_array());
  ASSERT_EQ(out["images"].size(), 2u);  // the JPEG, then the GIF (blanks around it trimmed)
  EXPECT_EQ(out["images"][0], jpeg) << "the JPEG as it came";
  const std::string text = out["images"][1].get<std::string>();
  EXPECT_EQ(base64(unbase64(text)), text) << "standard base64 with padding";
  auto seen = read_png(unbase64(text));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->width, 16);

  // Nothing usable left: the key goes. No list, or not an object: unchanged.
  auto none = image_inputs(json::Json{{"images", {"Qk0=", base64("GIF89a")}}, {"role", "user"}});
  EXPECT_EQ(none, (json::Json{{"role", "user"}}));
  auto huge = image_inputs(json::Json{{"images", {std::string(kMaxPictureText + 1, 'A')}}});
  EXPECT_FALSE(huge.contains("images"));
  EXPECT_EQ(image_inputs(json::Json{{"images", "x"}, {"role", "user"}}), (json::Json{{"images", "x"}, {"role", "user"}}));
  EXPECT_EQ(image_inputs(json::Json("text")), json::Json("text"));
}

// Noise (which no encoder shrinks much) with smooth bands, `width` x `height`, as RGB rows; the same
// numbers give the same picture.
std::vector<std::uint8_t> noise(int width, int height) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    rgb[i] = static_cast<std::uint8_t>((state >> 24) / 2 + (i / 3 % width) * 127 / width);
  }
  return rgb;
}

std::string noise_gif(int width, int height) {
  std::string out;
  int error = 0;
  GifFileType* gif = gif_into(out);
  EXPECT_TRUE(gif);
  if (!gif) return out;
  std::array<GifColorType, 256> colours{};
  for (int i = 0; i < 256; ++i)
    colours[i] = {GifByteType(i), GifByteType(255 - i), GifByteType(i * 7)};
  ColorMapObject* map = GifMakeMapObject(256, colours.data());
  EXPECT_EQ(EGifPutScreenDesc(gif, width, height, 8, 0, map), GIF_OK);
  EXPECT_EQ(EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr), GIF_OK);
  const auto rgb = noise(width, height);
  std::vector<GifPixelType> row(width);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) row[x] = rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    EXPECT_EQ(EGifPutLine(gif, row.data(), width), GIF_OK);
  }
  EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
  GifFreeMapObject(map);
  return out;
}

// A WebP of noise, or with `alpha` of smooth colours half of whose pixels are half transparent.
std::string noise_webp(int width, int height, bool alpha, float quality = 100) {
  auto rgb = noise(width, height);
  if (alpha)
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i / 3 % width * 255 / width);
  std::uint8_t* encoded = nullptr;
  std::size_t size = 0;
  if (alpha) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < rgba.size() / 4; ++i) {
      std::copy_n(rgb.begin() + i * 3, 3, rgba.begin() + i * 4);
      rgba[i * 4 + 3] = static_cast<std::uint8_t>(i % 2 ? 0x80 : 0xFF);
    }
    size = WebPEncodeRGBA(rgba.data(), width, height, width * 4, quality, &encoded);
  } else {
    size = WebPEncodeRGB(rgb.data(), width, height, width * 3, quality, &encoded);
  }
  EXPECT_GT(size, 0u);
  std::string out(reinterpret_cast<const char*>(encoded), size);
  WebPFree(encoded);
  return out;
}

// A GIF or WebP for a route that takes PNG and JPEG only comes out as one of those, its longest
// side and its bytes within the bounds, in its own proportions; a small one keeps its size.
TEST(PictureBounded, LargeGifsAndWebpsComeOutWithinTheBounds) {
  struct Case {
    const char* name;
    std::string bytes;
    int width, height;       // of the source
    std::string_view type;   // what it comes out as; empty: either
    bool over_bytes = true;  // the source is larger than the bound in bytes
  };
  const Case cases[] = {
      {"large GIF", noise_gif(2400, 1600), 2400, 1600, "image/jpeg"},
      {"large WebP", noise_webp(2200, 1500, false), 2200, 1500, "image/jpeg"},
      {"large WebP with transparency", noise_webp(1200, 2100, true), 1200, 2100, "image/png", false},
      {"small GIF", noise_gif(40, 30), 40, 30, "image/png", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.over_bytes) {
      ASSERT_GT(c.bytes.size(), kBoundedBytes) << "the source is within the bound already";
    }
    auto bounded = picture_bounded(c.bytes);
    ASSERT_TRUE(bounded);
    if (!c.type.empty()) {
      EXPECT_EQ(bounded->type, c.type);
    }
    EXPECT_LE(bounded->bytes.size(), kBoundedBytes);
    const bool png = bounded->bytes.starts_with("\x89PNG\r\n\x1a\n");
    EXPECT_EQ(bounded->type, png ? "image/png" : "image/jpeg");
    EXPECT_TRUE(png || bounded->bytes.starts_with("\xff\xd8\xff"));
    int width = 0, height = 0, channels = 0;
    ASSERT_TRUE(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bounded->bytes.data()),
                                      static_cast<int>(bounded->bytes.size()), &width, &height, &channels));
    EXPECT_LE(std::max(width, height), kBoundedSide);
    if (c.width < 100) {  // small: kept at its size
      EXPECT_EQ(width, c.width);
      EXPECT_EQ(height, c.height);
    }
    EXPECT_NEAR(static_cast<double>(width) / height, static_cast<double>(c.width) / c.height, 0.01);
  }
  // Bounds of the caller's own; what does not decode has no bounded form either.
  auto tiny = picture_bounded(noise_gif(300, 200), 100, 16u << 10);
  ASSERT_TRUE(tiny);
  EXPECT_LE(tiny->bytes.size(), 16u << 10);
  int width = 0, height = 0, channels = 0;
  ASSERT_TRUE(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(tiny->bytes.data()),
                                    static_cast<int>(tiny->bytes.size()), &width, &height, &channels));
  EXPECT_LE(std::max(width, height), 100) << width << " x " << height;
  EXPECT_FALSE(picture_bounded("GIF89a"));
  EXPECT_FALSE(picture_bounded("BM not a picture we take"));
}

// The same noise written by the PNG or the JPEG writer.
std::string noise_written(int width, int height, bool jpeg, int quality = 80) {
  const auto rgb = noise(width, height);
  std::string out;
  const auto append = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
  };
  const bool ok = jpeg ? stbi_write_jpg_to_func(append, &out, width, height, 3, rgb.data(), quality)
                       : stbi_write_png_to_func(append, &out, width, height, 3, rgb.data(), width * 3);
  EXPECT_TRUE(ok);
  return out;
}

// A PNG or JPEG within the bounds goes to a model as it is; a larger one, or another format, is
// written again within them, in its own proportions.
TEST(PictureForModel, OnlyWhatIsBeyondTheBoundsOrNoPngOrJpegIsWrittenAgain) {
  struct Case {
    const char* name;
    std::string bytes;
    int width, height;
    bool as_is;
  };
  const Case cases[] = {
      {"PNG within the bounds", noise_written(300, 200, false), 300, 200, true},
      {"JPEG within the bounds", noise_written(640, 480, true), 640, 480, true},
      {"JPEG wider than the side", noise_written(3000, 1000, true, 40), 3000, 1000, false},
      {"PNG larger than the bytes", noise_written(1000, 700, false), 1000, 700, false},
      {"GIF", noise_gif(120, 90), 120, 90, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = picture_header(c.bytes);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, static_cast<std::uint64_t>(c.width));
    EXPECT_EQ(header->height, static_cast<std::uint64_t>(c.height));
    auto fitted = picture_for_model(c.bytes);
    ASSERT_TRUE(fitted);
    EXPECT_EQ(fitted->bytes == c.bytes, c.as_is);
    EXPECT_LE(fitted->bytes.size(), kBoundedBytes);
    auto out = picture_header(fitted->bytes);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->type, fitted->type);
    EXPECT_TRUE(out->type == "image/png" || out->type == "image/jpeg") << out->type;
    EXPECT_LE(std::max(out->width, out->height), static_cast<std::uint64_t>(kBoundedSide));
    EXPECT_NEAR(static_cast<double>(out->width) / out->height, static_cast<double>(c.width) / c.height, 0.01);
  }
  EXPECT_FALSE(picture_header("BM not a picture we take"));
  EXPECT_FALSE(picture_for_model("BM not a picture we take"));
  EXPECT_FALSE(picture_for_model("GIF89a"));
  // Within the bounds by its header, but its data broken off: refused, not passed on its header.
  const std::string jpeg = noise_written(640, 480, true);
  const std::string broken = jpeg.substr(0, jpeg.size() / 2);
  ASSERT_TRUE(picture_header(broken));
  EXPECT_FALSE(picture_for_model(broken));
}

// A picture that comes again (a chat's history brings it with every turn) comes out as it did the
// first time, for the bounds it is asked for each time; one that did not open is refused again.
TEST(PictureForModel, APictureLookedAtAgainComesOutTheSameForItsOwnBounds) {
  const std::string wide = noise_written(3000, 1000, true, 40);
  const std::string gif = noise_gif(120, 90);
  const std::string within = noise_written(640, 480, true);
  const std::string broken = within.substr(0, within.size() / 2);
  auto first = picture_for_model(wide);
  auto small = picture_for_model(wide, 512);
  ASSERT_TRUE(first && small);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto again = picture_for_model(wide);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes, first->bytes);
    EXPECT_EQ(again->type, first->type);
    auto again_small = picture_for_model(wide, 512);
    ASSERT_TRUE(again_small);
    EXPECT_EQ(again_small->bytes, small->bytes);
    auto header = picture_header(again_small->bytes);
    ASSERT_TRUE(header);
    EXPECT_LE(std::max(header->width, header->height), 512u);
    auto as_is = picture_for_model(within);
    ASSERT_TRUE(as_is);
    EXPECT_EQ(as_is->bytes, within);
    EXPECT_FALSE(picture_for_model(broken));
    const json::Json in = image_inputs(json::Json{{"images", {base64(within), base64(broken), base64(gif)}}});
    ASSERT_EQ(in["images"].size(), 2u) << "the broken one is dropped each time";
    EXPECT_EQ(in["images"][0], base64(within));
    auto png = picture_header(unbase64(in["images"][1].get<std::string>()));
    ASSERT_TRUE(png);
    EXPECT_EQ(png->type, "image/png");
  }
}

// A small photo-like WebP is not sent many times larger as PNG: it goes as JPEG. A drawing stays
// PNG, which keeps it exact.
TEST(PictureBounded, ASmallPhotoGoesAsJpegAndADrawingAsPng) {
  const std::string photo = noise_webp(320, 240, false, 50);
  auto bounded = picture_bounded(photo);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->type, "image/jpeg");
  auto png = picture_as_png(photo);
  ASSERT_TRUE(png);
  EXPECT_LT(bounded->bytes.size() * 2, png->size()) << "the PNG is " << png->size() << " bytes, from " << photo.size();

  auto drawing = picture_bounded(fixture("animation.gif"));
  ASSERT_TRUE(drawing);
  EXPECT_EQ(drawing->type, "image/png");
}

}  // namespace
}  // namespace velk::ollama
