/*
 * Runs interactive shells in the sandbox and streams their output as events. open_terminal
 * reserves a place, starts bash under the script program, files the record in a shared table and
 * starts one reader thread for output and one for errors. The output thread also picks up a marker
 * line naming the terminal device and shell pid, which resize_terminal needs later. When output
 * ends, that thread clears the table entry and sends term_exit. Input, resize and close find their
 * record by id in the same table.
 */
#include "code/term/term.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "code/mod/sandbox.hpp"
#include "code/mod/store.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "memory/files.hpp"
#include "util/output_decode.hpp"
#include "util/process.hpp"
#include "util/service_thread.hpp"
#include "code/term/terminal_entry.hpp"

namespace velk::code::term {

struct Terminal {
  std::string id;
  std::string root;
  std::shared_ptr<Sandbox> sandbox;
  // Held for a whole write, so that input from two callers does not mix.
  std::mutex input_lock;
  // Guards tty, which the output thread sets while a resize may be reading it.
  std::mutex tty_lock;
  std::optional<std::pair<std::string, std::string>> tty;  // device path, shell pid
  std::mutex process_lock;
  std::unique_ptr<SandboxProcess> process;  // killed when the last holder lets the record go
};

// Output threads hold this through a shared pointer, so it can outlive the Terminals object. The
// mutex guards both other fields.
struct Terminals::Shared {
  std::mutex mutex;
  // The transparent comparison lets find take a string_view without building a string.
  std::map<std::string, std::shared_ptr<Terminal>, std::less<>> open;
  std::size_t reserved = 0;  // openings under way, counted against the limit
};

Terminals::Terminals() : shared(std::make_shared<Shared>()) {}

Terminals& window_terminals() {
  static Terminals terminals;
  return terminals;
}

namespace {

using helpers::shell_quote;

// The number is written into the text, so a change to kMaxTerminals, which open_terminal tests,
// needs one here too.
std::string full_text() {
  return std::string(i18n::pick("At most 8 terminals at a time.", "Höchstens 8 Terminals gleichzeitig.",
                                "Como máximo 8 terminales a la vez."));
}

std::string ended_text() {
  return std::string(i18n::pick("The terminal has ended.", "Das Terminal ist beendet.", "La terminal ha terminado."));
}

// Length of the UTF-8 sequence at `i`: >0 complete, 0 incomplete at the end, -1 invalid.
int sequence_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  int n;
  // Bounds for the second byte, narrowed by four lead bytes: E0 and F0 shut out overlong forms, ED
  // shuts out surrogates and F4 stops at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes end here, as do C0 and C1, which could only start overlong forms,
    // and F5 upwards.
    return -1;
  }
  for (int k = 1; k < n; ++k) {
    // Reached only while the bytes so far fit: E2 82 at the end gives 0, but E0 80 already gives
    // -1.
    if (i + static_cast<std::size_t>(k) >= s.size()) return 0;
    unsigned char cc = b(i + static_cast<std::size_t>(k));
    if (k == 1 ? (cc < lo || cc > hi) : (cc < 0x80 || cc > 0xBF)) return -1;
  }
  return n;
}

void emit_with(const Emit& emit, std::string_view kind, Json payload) {
  if (emit)
    emit(kind, std::move(payload));
  else
    emit_code_event(kind, std::move(payload));
}

void drop_from_table(const std::shared_ptr<Terminals::Shared>& table, const std::shared_ptr<Terminal>& t) {
  std::lock_guard lock(table->mutex);
  auto it = table->open.find(t->id);
  // The record is compared too, since close_terminal may have removed this entry already and the
  // id alone does not prove it is the same terminal.
  if (it != table->open.end() && it->second == t) table->open.erase(it);
}

// Holds output back until the marker line from start_script has been found and cut out, then
// passes text straight on. It owns fd and closes it.
void read_output(std::shared_ptr<Terminals::Shared> table, std::shared_ptr<Terminal> t, int fd, Emit emit) {
  std::string pending, held;
  bool handled = false;
  char chunk[8192];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string text = decode_chunk(pending, std::string_view(chunk, static_cast<std::size_t>(n)));
    if (handled) {
      emit_with(emit, "term", Json{{"id", t->id}, {"data", text}});
      continue;
    }
    // Gathered across reads, because the marker line may arrive in pieces.
    held += text;
    auto at = held.find(kMarker);
    std::optional<std::size_t> nl;
    if (at != std::string::npos) {
      // The device and pid stand between the marker and the line break, so the marker alone is not
      // enough to go on.
      auto f = held.find('\n', at + kMarker.size());
      if (f != std::string::npos) nl = f;
    }
    if (nl) {
      auto words = helpers::split_white_space(std::string_view(held).substr(at + kMarker.size(), *nl - at - kMarker.size()));
      // resize_terminal puts both words into a shell command, so only a /dev/ path and an
      // all-digit pid are taken. When tty prints "not a tty", the first word fails and the device
      // stays unset.
      if (words.size() >= 2 && words[0].size() >= 5 && words[0].starts_with("/dev/") && !words[1].empty() &&
          std::all_of(words[1].begin(), words[1].end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::lock_guard lock(t->tty_lock);
        t->tty = std::pair{std::string(words[0]), std::string(words[1])};
      }
      std::string before = held.substr(0, at);
      while (!before.empty() && (before.back() == '\r' || before.back() == '\n')) before.pop_back();
      // Joins what stood before and after the marker line, so that the line itself is not shown.
      std::string visible = before + held.substr(*nl + 1);
      held.clear();
      handled = true;
      if (!visible.empty()) emit_with(emit, "term", Json{{"id", t->id}, {"data", visible}});
    } else if ((at == std::string::npos && held.size() > kHeldLimit) || held.size() > 4 * kHeldLimit) {
      // No marker line in sight (or one that never ends): show what came and stop holding back.
      handled = true;
      emit_with(emit, "term", Json{{"id", t->id}, {"data", held}});
      held.clear();
    }
  }
  ::close(fd);
  // Cleared before the event goes out, so a listener that then lists or opens terminals no longer
  // finds this one counted.
  drop_from_table(table, t);
  emit_with(emit, "term_exit", Json{{"id", t->id}});
}

// Collects everything until the stream ends and shows it as one red message.
void read_errors(std::string id, int fd, Emit emit) {
  std::string bytes;
  char chunk[4096];
  bool failed = false;
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A failed read or invalid UTF-8 discards the whole text.
  if (failed || !memory::valid_utf8(bytes)) return;
  std::string_view text = helpers::trim(bytes);
  if (text.empty() || text.find("not a terminal") != std::string_view::npos) return;
  std::string red;
  for (char c : text) {
    // A terminal needs the carriage return to go back to the first column; a bare line feed would
    // only move down.
    if (c == '\n')
      red += "\r\n";
    else
      red += c;
  }
  emit_with(emit, "term", Json{{"id", id}, {"data", "\r\n\x1b[31m" + red + "\x1b[0m\r\n"}});
}

}  // namespace

// Puts the bytes kept from the last call before the new ones and keeps back an unfinished
// character at the end. E2 82 gives an empty string and stays in pending; AC in the next call
// completes the euro sign.
std::string decode_chunk(std::string& pending, std::string_view bytes) {
  std::string all = pending + std::string(bytes);
  pending.clear();
  std::size_t i = 0;
  while (i < all.size()) {
    int n = sequence_at(all, i);
    // One invalid byte sends the whole text through the lossy conversion, with nothing carried
    // over.
    if (n < 0) return util::lossy_utf8(all);
    if (n == 0) {
      pending = all.substr(i);
      all.resize(i);
      return all;
    }
    i += static_cast<std::size_t>(n);
  }
  return all;
}

std::string start_script(std::string_view desktop_prefix, std::string_view project, std::uint16_t cols,
                         std::uint16_t rows) {
  std::string prefix(desktop_prefix);
  // Line breaks become blanks, so the prefix stays on one line with the export that follows.
  for (char& c : prefix) {
    if (c == '\n') c = ' ';
  }
  // Sizes are raised to at least 20 columns and 5 rows, so 0 by 0 becomes 20 by 5. exec keeps the
  // process id, so the $$ printed in the marker line is also that of the interactive bash, which
  // resize_terminal signals.
  return prefix + "export TERM=xterm-256color COLORTERM=truecolor\ncd " + shell_quote(project) +
         " 2>/dev/null || cd ~\nstty cols " + std::to_string(std::max<std::uint16_t>(cols, 20)) + " rows " +
         std::to_string(std::max<std::uint16_t>(rows, 5)) + " 2>/dev/null\necho \"" + std::string(kMarker) +
         " $(tty) $$\"\nexec bash -i";
}

std::expected<std::string, std::string> open_terminal(Terminals& terminals, std::shared_ptr<Sandbox> sandbox,
                                                      std::string_view project, std::uint16_t cols, std::uint16_t rows,
                                                      Emit emit) {
  auto table = terminals.shared;
  {
    // The limit is checked and a place taken in one step, so two openings never both get the last.
    std::lock_guard lock(table->mutex);
    if (table->open.size() + table->reserved >= kMaxTerminals) return std::unexpected(full_text());
    ++table->reserved;
  }
  // Gives the reserved place back. Each failing return after the reservation has to call it, or
  // the limit would shrink for good.
  auto release = [&] {
    std::lock_guard lock(table->mutex);
    --table->reserved;
  };
  if (!sandbox) {
    release();
    return std::unexpected(no_sandbox_text());
  }
  std::string script = start_script(sandbox->desktop_prefix(), project, cols, rows);
  // script gives the shell a pseudo-terminal; its log goes to /dev/null, and -f flushes output
  // after each write.
  auto process = sandbox->spawn({"script", "-qfe", "-c", script, "/dev/null"});
  if (!process) {
    release();
    return std::unexpected("terminal: " + process.error());
  }
  int out = (*process)->take_output();
  int err = (*process)->take_errors();
  const char* missing = (*process)->input() < 0 ? "terminal stdin" : out < 0 ? "terminal stdout" : err < 0 ? "terminal stderr" : nullptr;
  if (missing) {
    // Descriptors taken from the process are closed here, as no reader thread exists yet to do it.
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    release();
    return std::unexpected(std::string(missing));
  }
  auto t = std::make_shared<Terminal>();
  t->id = "t" + new_id().substr(0, 8);
  t->root = std::string(project);
  t->sandbox = std::move(sandbox);
  t->process = std::move(*process);
  {
    // The reservation becomes an entry under one lock, so another opening never sees a count that
    // is one too low.
    std::lock_guard lock(table->mutex);
    --table->reserved;
    // Filed before the threads start. Otherwise a shell that ends at once could be dropped before
    // it was added and then stay listed.
    table->open[t->id] = t;
  }
  // Both threads are detached and hold what they need: this one shares the table and the record,
  // the other has only a copy of the id.
  util::start_service_thread("terminal out", [table, t, out, emit] { read_output(table, t, out, emit); }).detach();
  util::start_service_thread("terminal err", [id = t->id, err, emit] { read_errors(id, err, emit); }).detach();
  return t->id;
}

// The shared pointer keeps the record usable after the lock is released, even if the terminal is
// closed meanwhile.
std::expected<std::shared_ptr<Terminal>, std::string> find_terminal(Terminals& terminals, std::string_view id) {
  std::lock_guard lock(terminals.shared->mutex);
  auto it = terminals.shared->open.find(id);
  if (it == terminals.shared->open.end()) return std::unexpected(ended_text());
  return it->second;
}

std::expected<void, std::string> write_input(Terminals& terminals, std::string_view id, std::string_view data) {
  auto t = find_terminal(terminals, id);
  if (!t) return std::unexpected(t.error());
  // Writing to a pipe without a reader raises SIGPIPE, which ends the process by default; with it
  // blocked, write reports EPIPE instead.
  util::SigpipeBlock no_sigpipe;
  std::lock_guard lock((*t)->input_lock);
  int fd = (*t)->process ? (*t)->process->input() : -1;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = fd < 0 ? -1 : ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(fd < 0 ? EPIPE : errno)));
    // write may take only part of the data, so the loop goes on from here.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> resize_terminal(Terminals& terminals, std::string_view id, std::uint16_t cols,
                                                 std::uint16_t rows) {
  auto t = find_terminal(terminals, id);
  if (!t) return std::unexpected(t.error());
  std::optional<std::pair<std::string, std::string>> tty;
  {
    // Copied so that the lock is free while the sandbox command runs.
    std::lock_guard lock((*t)->tty_lock);
    tty = (*t)->tty;
  }
  // Until the marker line has been read there is no device to address; the request is dropped and
  // counts as success.
  if (!tty || !(*t)->sandbox) return {};
  (void)(*t)->sandbox->run("stty -F " + shell_quote(tty->first) + " cols " +
                               std::to_string(std::max<std::uint16_t>(cols, 20)) + " rows " +
                               std::to_string(std::max<std::uint16_t>(rows, 5)) + " 2>/dev/null; kill -WINCH " +
                               tty->second + " 2>/dev/null; true",
                           10);
  // The command's outcome is ignored, so success means only that the terminal was found.
  return {};
}

void close_terminal(Terminals& terminals, std::string_view id) {
  std::lock_guard lock(terminals.shared->mutex);
  auto it = terminals.shared->open.find(id);
  if (it == terminals.shared->open.end()) return;
  std::shared_ptr<Terminal> t = it->second;
  // The place is free and the id unknown from here on, while t keeps the record alive for the
  // steps below.
  terminals.shared->open.erase(it);
  {
    util::SigpipeBlock no_sigpipe;
    std::lock_guard input(t->input_lock);
    int fd = t->process ? t->process->input() : -1;
    // Asks the shell to leave; the kill follows whether or not this write worked.
    if (fd >= 0) (void)!::write(fd, "exit\n", 5);
  }
  std::lock_guard process(t->process_lock);
  // Once its stream ends, the output thread finds the entry gone and still sends term_exit.
  if (t->process) t->process->kill();
}

Json list_terminals(Terminals& terminals) {
  // Held for the whole walk, as output threads may erase entries. The map's order is by id, not by
  // time of opening.
  std::lock_guard lock(terminals.shared->mutex);
  Json out = Json::array();
  for (const auto& [id, t] : terminals.shared->open)
    out.push_back(Json(terminal_entry(id, t->root)));
  return out;
}

}  // namespace velk::code::term
