#pragma once
// Interactive terminals of the code window: each an interactive bash as the sandbox user in a
// project folder, inside a pseudo-terminal of the sandbox program "script". What the shell prints
// reaches the window as "code-event" records of kind "term" ({"id", "data"}); its end as one of
// kind "term_exit" ({"id"}). At most eight are open at a time.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace velk::code {
class Sandbox;
}

namespace velk::code::term {

using json::Json;

inline constexpr std::size_t kMaxTerminals = 8;
// The line the start script prints (marker, tty, shell pid); never shown.
inline constexpr std::string_view kMarker = "__VELK_TTY__";

struct Terminal;

// The terminal table; copies share it. Never written to disk.
class Terminals {
 public:
  Terminals();
  struct Shared;
  std::shared_ptr<Shared> shared;
};

// The code window's terminals, one table per process.
Terminals& window_terminals();

// How output reaches the window: (kind, payload) as a "code-event"; the default sends it.
using Emit = std::function<void(std::string_view kind, Json payload)>;

// Opens a terminal in `project` (the home folder when that cannot be entered); the id is "t" and
// eight hex digits. Columns and rows below 20 and 5 are raised to them.
std::expected<std::string, std::string> open_terminal(Terminals& terminals, std::shared_ptr<Sandbox> sandbox,
                                                      std::string_view project, std::uint16_t cols, std::uint16_t rows,
                                                      Emit emit = nullptr);
// Writes the bytes unchanged (keystrokes, pasted text, control characters).
std::expected<void, std::string> write_input(Terminals& terminals, std::string_view id, std::string_view data);
// Tells the pseudo-terminal its new size; nothing happens before the shell reported its tty.
std::expected<void, std::string> resize_terminal(Terminals& terminals, std::string_view id, std::uint16_t cols,
                                                 std::uint16_t rows);
// Ends the shell; an unknown id does nothing.
void close_terminal(Terminals& terminals, std::string_view id);
// [{"id", "root"}, …]
Json list_terminals(Terminals& terminals);
// The terminal, or "The terminal has ended." (localized).
std::expected<std::shared_ptr<Terminal>, std::string> find_terminal(Terminals& terminals, std::string_view id);

// Incremental UTF-8: the text of `pending` + `bytes` up to an incomplete last character, which
// stays in `pending`; invalid sequences become U+FFFD.
std::string decode_chunk(std::string& pending, std::string_view bytes);

// What the start script runs, for the tests.
std::string start_script(std::string_view desktop_prefix, std::string_view project, std::uint16_t cols,
                         std::uint16_t rows);

// Output before the marker line that is held back at most (bytes); beyond it the marker counts as
// handled and the held text is shown.
inline constexpr std::size_t kHeldLimit = 4096;

}  // namespace velk::code::term
