/*
 * Answers media_preview with one picture or video from the sandbox's media folder, as JSON holding
 * its name, MIME type and base64 data. The path is checked, then confined to the folder, then
 * matched to a known type, and only after that is the file read.
 */
#include "commands/media_commands.hpp"

#include <algorithm>
#include <array>

#include "core/dispatcher.hpp"
#include "helpers/unicode.hpp"
#include "media/media.hpp"
#include "sandbox/files.hpp"
#include "vault/vault.hpp"

namespace velk::commands {
namespace {

using core::Answer;
using core::Args;
using core::CommandContext;
using core::Value;

// A video of a few minutes fits; larger files stay in the sandbox for the desktop's player.
constexpr std::uint64_t kPreviewLimit = 64ull << 20;

struct MediaType {
  std::string_view ext, mime;
};
// Extensions are lower case and without the dot, matching what media_type looks up; a new format
// needs an entry here to be previewed.
constexpr std::array<MediaType, 8> kTypes{{{"png", "image/png"},
                                           {"jpg", "image/jpeg"},
                                           {"jpeg", "image/jpeg"},
                                           {"webp", "image/webp"},
                                           {"gif", "image/gif"},
                                           {"mp4", "video/mp4"},
                                           {"webm", "video/webm"},
                                           {"mov", "video/quicktime"}}};

}  // namespace

namespace {

// Goes by the extension alone, not the content. "a.PNG" is looked up as "png"; in "x.d/file" the
// last dot lies before the last slash, so it belongs to a folder and the path is refused.
std::expected<std::string_view, std::string> media_type(std::string_view path) {
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return std::unexpected(std::string("not a picture or video"));
  const std::string ext = helpers::to_lower(path.substr(dot + 1));
  for (const auto& t : kTypes)
    if (t.ext == ext) return t.mime;
  return std::unexpected(std::string("not a picture or video"));
}

}  // namespace

void register_media_commands(core::Dispatcher& d) {
  d.register_handler("media_preview", [](const Args& args, CommandContext& ctx) -> Answer {
    auto path = args.get<std::string>("path");
    if (!path) return std::unexpected(path.error());
    auto clean = sandbox::check_sandbox_folder(*path);
    if (!clean) return std::unexpected(clean.error());
    // Only what the media tools write: the window shows results, it does not browse the sandbox.
    const std::string folder = std::string(media::kMediaFolder) + "/";
    // Tests the checked path, not the raw argument. After the folder prefix no further slash may
    // follow, so files in subfolders are refused as well.
    if (!clean->starts_with(folder) || clean->find('/', folder.size()) != std::string::npos)
      return std::unexpected(std::string("outside the media folder"));
    auto mime = media_type(*clean);
    if (!mime) return std::unexpected(mime.error());
    // The limit, 67,108,864 bytes, goes to the reader itself.
    auto bytes = sandbox::read_bytes(ctx.state.sandbox, *clean, kPreviewLimit);
    if (!bytes) return std::unexpected(bytes.error());
    return Value{{"name", clean->substr(folder.size())},
                 {"mime", std::string(*mime)},
                 {"data", vault::base64_encode(*bytes)}};
  });
}

}  // namespace velk::commands
