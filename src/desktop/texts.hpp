#pragma once
// The desktop's texts in the six interface languages.
#include <string>
#include <string_view>

#include "desktop/state.hpp"
#include "i18n/i18n.hpp"

namespace velk::desktop {

// The status message of a key ("" for none).
std::string_view key_text(MessageKey key, i18n::Lang lang);

// The other messages of the session start and the viewer page.
enum class Text {
  install_failed,   // "{0}": the installation's output
  stream_timeout,
  process_failed,   // "{0}": the spawn error
  viewer_connecting,
  viewer_reconnecting,
};
std::string_view text(Text which, i18n::Lang lang);

// The locale and LANGUAGE value of the sandbox desktop ("de_DE.UTF-8", "de_DE").
std::string_view locale_of(i18n::Lang lang);
std::string language_of(i18n::Lang lang);
// The sandbox browser's --lang tag ("de", "en-US", ...).
std::string_view browser_tag(i18n::Lang lang);

}  // namespace velk::desktop
