// Pictures re-encoded as PNG: the accepted formats come out as PNG files showing the same picture,
// everything else is dropped, and a picture too large to decode is dropped before decoding.
#include "ollama/images.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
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
    s.left = at(1, s.height / 2);
    s.right = at(s.width - 2, s.height / 2);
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

TEST(ImageInputs, KeepsTheUsablePicturesInOrderAsPng) {
  const std::string jpeg = base64(fixture("picture.jpg"));
  const std::string gif = base64(fixture("animation.gif"));
  json::Json message = {{"content", "look"},
                        {"images", {jpeg, "Qk0=", "not base64!", 5, gif.substr(0, gif.size() - 1), " " + gif + "\n"}},
                        {"role", "user"}};
  auto out = image_inputs(message);
  EXPECT_EQ(out["content"], "look");
  EXPECT_EQ(out["role"], "user");
  ASSERT_TRUE(out["images"].is_array());
  ASSERT_EQ(out["images"].size(), 2u);  // the JPEG, then the GIF (blanks around it trimmed)
  for (const auto& picture : out["images"]) {
    const std::string text = picture.get<std::string>();
    EXPECT_EQ(base64(unbase64(text)), text) << "standard base64 with padding";
    auto seen = read_png(unbase64(text));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->width, 16);
  }

  // Nothing usable left: the key goes. No list, or not an object: unchanged.
  auto none = image_inputs(json::Json{{"images", {"Qk0=", base64("GIF89a")}}, {"role", "user"}});
  EXPECT_EQ(none, (json::Json{{"role", "user"}}));
  auto huge = image_inputs(json::Json{{"images", {std::string(kMaxPictureText + 1, 'A')}}});
  EXPECT_FALSE(huge.contains("images"));
  EXPECT_EQ(image_inputs(json::Json{{"images", "x"}, {"role", "user"}}), (json::Json{{"images", "x"}, {"role", "user"}}));
  EXPECT_EQ(image_inputs(json::Json("text")), json::Json("text"));
}

}  // namespace
}  // namespace velk::ollama
