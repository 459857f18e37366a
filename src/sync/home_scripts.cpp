// The shell scripts the home's sync runs in the sandbox to put files in place, remove them and
// settle the versions it moved out of the way. Paths reach them base64-encoded or NUL-separated on
// standard input, never inside shell quotes.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "sandbox_channel/channel.hpp"
#include "sync/home.hpp"
#include "sync/parts.hpp"

namespace velk::sync {
namespace {

constexpr int kCopyCandidates = 10;  // conflict names a placement in the home tries

// The size, time and inode of "$A" as the listing's find prints them.
constexpr std::string_view kStampOfA = "\"$(find \"$A\" -maxdepth 0 -type f -printf '%s %T@ %i' 2>/dev/null)\"";

// Shell lines that keep "$A" beside "$P" as "<name> (Local)" (the first free of ten forms), its
// note "$M" going with it, and say so with `say` followed by " C <n>"; where even that fails it
// stays under its hidden name with its note, for the run's last look or the next run's cleaning.
std::string keep_local_lines(std::string_view say) {
  std::string s = "  kept=\n";
  for (int n = 1; n <= kCopyCandidates; ++n)
    s += "  if [ -z \"$kept\" ] && ln -P -T -- \"$A\" \"$P (Local)" + (n > 1 ? " " + std::to_string(n) : std::string()) +
         "\" 2>/dev/null; then rm -f -- \"$A\" \"$M\"; kept=1; " + std::string(say) + " C " + std::to_string(n) + "; fi\n";
  return s;
}

// The variable holding the swapped-out version of the placement tagged `tag` until it is settled
// (tags are the script's file numbers or a word).
std::string settle_variable(std::string_view tag) {
  std::string v = "velk_was_";
  for (const char c : tag) v += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return v;
}

std::string grace_seconds() {
  char grace[16];
  std::snprintf(grace, sizeof grace, "%d.%03d", kDisplacedGraceMs / 1000, kDisplacedGraceMs % 1000);
  return grace;
}

// Shell functions for a version set aside at "$A" (note "$M") from "$P": look prints its stamp;
// back puts it at "$P" where that is free, else beside it as "(Local)", "(Local 2)", ..., and
// prints "<key> B", "<key> K <n>" or, where no name was free, "<key> S" (it stays with its note).
std::string settle_functions() {
  std::string s =
      "look() { find \"$1\" -maxdepth 0 -type f -printf '%s %T@ %i' 2>/dev/null; }\n"
      "back() {\n"
      "  if ln -P -T -- \"$A\" \"$P\" 2>/dev/null; then rm -f -- \"$A\" \"$M\"; echo \"$1 B\"; return; fi\n"
      "  k=1\n"
      "  while [ $k -le " + std::to_string(kCopyCandidates) + " ]; do\n"
      "    if [ $k = 1 ]; then Q=\"$P (Local)\"; else Q=\"$P (Local $k)\"; fi\n"
      "    if ln -P -T -- \"$A\" \"$Q\" 2>/dev/null; then rm -f -- \"$A\" \"$M\"; echo \"$1 K $k\"; return; fi\n"
      "    k=$((k+1))\n"
      "  done\n"
      "  echo \"$1 S\"\n"
      "}\n"
      // The last look: gone or unchanged, it goes with its note; written since, it is kept.
      "settle() {\n"
      "  if [ ! -e \"$A\" ] && [ ! -L \"$A\" ]; then rm -f -- \"$M\"; return; fi\n"
      "  if [ \"$(look \"$A\")\" = \"$S\" ]; then rm -f -- \"$A\" \"$M\"; return; fi\n"
      "  back \"$1\"\n"
      "}\n"
      "nl='\n'\n";
  return s;
}

// Records "<hidden name>|<rest>" NUL-separated on standard input, 256 to a shell: the inner
// script sees them as its arguments, so no path is ever decoded or quoted by the shell.
std::string over_records(const std::string& inner) {
  return "cd /home/velk || exit 1\nexec xargs -0 -r -n 256 /bin/sh -c " + sandbox_channel::shell_quote(inner + "exit 0\n") +
         " sh\n";
}

// Splits the record "$r" ("<name>|<note>|<path>") into N, the note T, its stamp S, the path and
// the names P, A, M.
constexpr std::string_view kSplitRecord =
    "  N=${r%%\"|\"*}; r=${r#*\"|\"}; T=${r%%\"|\"*}; p=${r#*\"|\"}; S=${T%%\"$nl\"*}\n"
    "  P=\"/home/velk/$p\"; A=\"${P%/*}/$N\"; M=\"${A%.velk-part}.note.velk-part\"\n";

}  // namespace

std::string home_path_line(std::string_view path) {
  return "P=\"/home/velk/$(echo " + sandbox_channel::encode_base64(path) + " | base64 -d)\"\n";
}

std::string home_record(const Held& held) {
  return held.name + "|" + note_text(HeldNote{held.stamp, held.path, {}}) + "|" + held.path + '\0';
}

std::string home_removal_script() {
  std::string inner = settle_functions();
  // Each file is moved aside under its hidden name, its note written first, and only a plain file.
  inner +=
      "moved=\n"
      "for r; do\n" + std::string(kSplitRecord) +
      "  if [ ! -f \"$P\" ] || [ -L \"$P\" ]; then { [ -e \"$P\" ] || [ -L \"$P\" ]; } && echo \"$N E\"; continue; fi\n"
      "  if [ -e \"$A\" ] || [ -L \"$A\" ] || ! printf '%s' \"$T\" > \"$M\" 2>/dev/null; then echo \"$N E\"; continue; fi\n"
      "  mv -n -T -- \"$P\" \"$A\" 2>/dev/null\n"
      "  if [ -e \"$A\" ] || [ -L \"$A\" ]; then moved=1; else rm -f -- \"$M\"; { [ -e \"$P\" ] || [ -L \"$P\" ]; } && echo \"$N E\"; fi\n"
      "done\n"
      "[ -n \"$moved\" ] || exit 0\n"
      // A program that opened a file before it was moved and writes a moment later writes into
      // the version set aside: it is looked at once the grace has passed.
      "sleep " + grace_seconds() + "\n"
      "for r; do\n" + std::string(kSplitRecord) +
      "  [ -e \"$M\" ] || continue\n"
      "  if [ ! -e \"$A\" ] && [ ! -L \"$A\" ]; then echo \"$N R\"; continue; fi\n"
      "  if [ \"$(look \"$A\")\" = \"$S\" ]; then echo \"$N R\"; else back \"$N\"; fi\n"
      "done\n";
  return over_records(inner);
}

std::string home_finish_script() {
  return over_records(settle_functions() + "for r; do\n" + std::string(kSplitRecord) + "  settle \"$N\"\ndone\n");
}

std::string home_clean_script(const std::vector<std::string>& tags) {
  // A note is read by the shell itself; it speaks only for a file of its own folder. Its key in
  // the output is the path in base64 (one word).
  const std::string notes = settle_functions() +
      "for M; do\n"
      "  A=\"${M%.note.velk-part}.velk-part\"\n"
      "  { IFS= read -r S && IFS= read -r B; } < \"$M\" 2>/dev/null || { rm -f -- \"$M\"; continue; }\n"
      "  p=$(printf '%s' \"$B\" | base64 -d 2>/dev/null; echo .); p=${p%.}\n"
      "  case \"$p\" in */*) d=\"./${p%/*}\";; *) d=.;; esac\n"
      "  if [ -z \"$p\" ] || [ \"$d\" != \"${M%/*}\" ]; then rm -f -- \"$M\"; continue; fi\n"
      "  P=\"/home/velk/${p}\"\n"
      "  settle \"$B\"\n"
      "done\nexit 0\n";
  // The rest of the run's files go, but never a version whose note is still there.
  const std::string rest =
      "for f; do case \"$f\" in *.note.velk-part) continue;; esac; "
      "[ -e \"${f%.velk-part}.note.velk-part\" ] || rm -rf -- \"$f\"; done\nexit 0\n";
  std::string script = "cd /home/velk 2>/dev/null || exit 0\n";
  for (const auto& tag : tags) {
    if (!valid_part_tag(tag)) continue;  // only a name of the sync's own form reaches the pattern
    script += "find . -xdev -name '.velk-" + tag + "-*.note.velk-part' -type f -exec /bin/sh -c " +
              sandbox_channel::shell_quote(notes) + " sh {} +\n";
    script += "find . -xdev -name '.velk-" + tag + "-*.velk-part' -prune -exec /bin/sh -c " +
              sandbox_channel::shell_quote(rest) + " sh {} +\n";
  }
  return script;
}

std::string home_settle(const Expect& expect, std::string_view tag) {
  if (expect.kind != Expect::Kind::file) return {};
  const std::string held = settle_variable(tag);
  const std::string seen = sandbox_channel::shell_quote(expect.stamp);
  // Unchanged, it waits under its hidden name for the run's last look.
  return "if [ -n \"$" + held + "\" ]; then A=\"$" + held + "\"; P=\"$" + held + "P\"; M=\"${A%.velk-part}.note.velk-part\"\n"
         "  if [ -e \"$A\" ] && [ " + std::string(kStampOfA) + " != " + seen + " ]; then\n" +
         keep_local_lines("echo " + std::string(tag)) +
         "  fi\nfi\n";
}

std::string home_after_grace(std::string_view settles) {
  if (settles.empty()) return {};
  return "if [ -n \"$velk_settle\" ]; then sleep " + grace_seconds() + "\n" + std::string(settles) + "fi\n";
}

std::string home_placement(const Expect& expect, std::string_view tag, const Held& held) {
  const std::string say = "echo " + std::string(tag);
  // Every step below is a rename of a file out of the way or a link to a name that is free (link
  // never replaces), so a save made at any moment in between ends at the path or beside it.
  // `from` to the first free numbered conflict name, saying which. A name that already holds the
  // same bytes is that copy (written by a run that ended before it recorded it): no second one.
  auto free_name = [&](const std::string& from) {
    std::string s = "  moved=\n";
    for (int n = 1; n <= kCopyCandidates; ++n) {
      // A conflict name lies in the folder of its path.
      const std::string copy = numbered_copy_name(expect.conflict_name, n);
      const auto slash = copy.rfind('/');
      // Each name is worked out only while none has been taken yet: programs cost time on a busy
      // machine, and most placements take the first name.
      s += "  if [ -z \"$moved\" ]; then Q=\"$PD/$(echo " +
           sandbox_channel::encode_base64(slash == std::string::npos ? copy : copy.substr(slash + 1)) +
           " | base64 -d)\"; if ln -P -T -- \"" + from + "\" \"$Q\" 2>/dev/null || { [ -f \"$Q\" ] && [ ! -L \"$Q\" ] && cmp -s -- \"" +
           from + "\" \"$Q\"; }; then rm -f -- \"" + from + "\"; moved=1; " + say + " K " + std::to_string(n) + "; fi; fi\n";
    }
    return s;
  };
  // The cloud's version beside the local file (or dropped where the root resolves otherwise).
  std::string aside;
  if (expect.conflict_name.empty()) {
    aside = "  rm -f -- \"$T\"; " + say + " L\n";
  } else {
    aside = free_name("$T") + "  [ -n \"$moved\" ] || { rm -f -- \"$T\"; " + say + " E; }\n";
  }
  // A local version that cannot go back to its name: beside it.
  const std::string keep_local = keep_local_lines(say);
  // A folder in the way is no local edit: the path waits.
  // The path's folder by the shell's own expansion ($P is always /home/velk/…, or absolute in tests).
  std::string s = "PD=\"${P%/*}\"\nif [ -d \"$P\" ] && [ ! -L \"$P\" ]; then " + say + " E; rm -f -- \"$T\"\nelse\n";
  switch (expect.kind) {
    case Expect::Kind::any:
      s += "mv -f -T -- \"$T\" \"$P\" && " + say + " W || " + say + " E\n";
      break;
    case Expect::Kind::absent:
      // Nothing was there: the cloud's version takes the name only while it is still free.
      s += "if ln -P -T -- \"$T\" \"$P\" 2>/dev/null; then rm -f -- \"$T\"; " + say + " W\nelse\n" + aside + "fi\n";
      break;
    case Expect::Kind::file: {
      const std::string seen = sandbox_channel::shell_quote(expect.stamp);
      const std::string var = settle_variable(tag);
      const std::string note = sandbox_channel::shell_quote(note_text(HeldNote{expect.stamp, held.path, {}}));
      // The file is first renamed aside (never over anything), its note written before, so what
      // is compared is exactly what left the name: a save after the rename lands at the free name
      // and keeps it.
      s += "A=\"$PD/" + held.name + "\"; M=\"$PD/" + note_name(held.name) + "\"\n"
           "if [ -e \"$A\" ] || [ -L \"$A\" ] || ! printf '%s' " + note + " > \"$M\" 2>/dev/null; then st=stuck\n"
           "elif mv -n -T -- \"$P\" \"$A\" 2>/dev/null && { [ -e \"$A\" ] || [ -L \"$A\" ]; }; then if [ " + std::string(kStampOfA) + " = " + seen + " ]; then st=old; else st=new; fi\n"
           "elif [ -e \"$P\" ] || [ -L \"$P\" ]; then rm -f -- \"$M\"; st=busy\n"
           "else rm -f -- \"$M\"; st=gone; fi\n"
           "case $st in\n"
           "old|gone)\n"
           "  if ln -P -T -- \"$T\" \"$P\" 2>/dev/null; then rm -f -- \"$T\"; put=1; else put=; fi\n"
           "  if [ \"$st\" = old ]; then\n"
           // A write through a descriptor opened before the rename lands in the file aside.
           "    if [ -z \"$put\" ] && ln -P -T -- \"$A\" \"$P\" 2>/dev/null; then rm -f -- \"$A\" \"$M\"\n"
           // Unchanged: it waits out the grace under its hidden name (see home_settle).
           "    elif [ " + std::string(kStampOfA) + " = " + seen + " ]; then " + var + "=\"$A\"; " + var + "P=\"$P\"; velk_settle=1\n"
           "    else\n" + keep_local + "    fi\n"
           "  fi\n"
           "  if [ -n \"$put\" ]; then " + say + " W\n  else\n" + aside + "  fi ;;\n"
           "new)\n"
           "  if ln -P -T -- \"$A\" \"$P\" 2>/dev/null; then rm -f -- \"$A\" \"$M\"\n  else\n" + keep_local + "  fi\n" + aside + " ;;\n"
           "busy)\n" + aside + " ;;\n"
           "*) rm -f -- \"$T\"; " + say + " E ;;\n"
           "esac\n";
      break;
    }
  }
  return s + "fi\n";
}

std::string home_chunk_writer(std::string_view path, std::string_view part, std::uint64_t offset, bool last,
                              std::int64_t mtime, bool executable, const Expect& expect, const Held& held) {
  std::string s = home_path_line(path);
  s += "T=\"$(dirname \"$P\")/" + std::string(part) + "\"\n";
  s += "mkdir -p \"$(dirname \"$P\")\" || exit 1\n";
  const auto at = std::to_string(offset);
  if (offset > 0) {
    s += "[ \"$(stat -c %s \"$T\" 2>/dev/null)\" = \"" + at + "\" ] || { echo 'bad offset' >&2; exit 1; }\n";
    s += "dd of=\"$T\" bs=4M oflag=seek_bytes seek=" + at + " conv=notrunc status=none || exit 1\n";
  } else {
    s += "dd of=\"$T\" bs=4M status=none || exit 1\n";
  }
  if (last) {
    s += "touch -m -d @" + std::to_string(std::max<std::int64_t>(mtime, 0)) + " \"$T\" && chmod " +
         (executable ? "755" : "644") + " \"$T\" || exit 1\n";
    s += home_placement(expect, "placed", held) + home_after_grace(home_settle(expect, "placed"));
  }
  return s;
}

std::string home_chunk_reader(std::string_view path, std::uint64_t offset) {
  return home_path_line(path) + "[ -x \"$P\" ] && echo X || echo -\n" +
         "dd if=\"$P\" bs=4M iflag=skip_bytes,count_bytes skip=" + std::to_string(offset) +
         " count=33554432 status=none | base64 -w0\n";
}

}  // namespace velk::sync
