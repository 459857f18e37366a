#include "code/mod/settings_pipes.hpp"

#include "helpers/text.hpp"
#include "i18n/i18n.hpp"

namespace velk::code {

std::string settings_pipe_lines() {
  // Submodules' git folders are found by their HEAD, level by level (a name with a slash is a
  // folder more), rather than by walking every folder below (objects, refs, logs), which costs
  // tens of milliseconds at 80 submodules, and their settings are looked at for what they are
  // only (one look each: this runs at every turn's start); lists are split at line ends by the
  // shell itself (no reading loops), and each level's includes are looked for by one grep, the
  // submodules' settings among the first level's (a submodule's git reads what they include).
  return R"sh(velk_nf=
velk_x=
velk_ifs=$IFS
case $- in *f*) velk_glob= ;; *) velk_glob=1 ;; esac
IFS='
'
set -f
velk_todo="$PWD/.git/config
$PWD/.git/config.worktree
$HOME/.gitconfig
$HOME/.config/git/config"
set +f
for velk_c in "$PWD"/.git/worktrees/*/config.worktree; do velk_todo="$velk_todo
$velk_c"; done
set -f
velk_level="$PWD/.git/modules"
velk_n=0
while [ -z "$velk_nf" ] && [ -n "$velk_level" ] && [ "$velk_n" -lt 8 ]; do
  velk_n=$((velk_n + 1))
  velk_below=
  for velk_d in $velk_level; do
    [ -d "$velk_d" ] || continue
    set +f
    for velk_c in "$velk_d"/*/; do
      velk_c=${velk_c%/}
      case $velk_c in */\*) [ -d "$velk_c" ] || continue ;; esac
      if [ -e "$velk_c/HEAD" ]; then
        if [ -f "$velk_c/config" ]; then velk_todo="$velk_todo
$velk_c/config"
        elif [ -e "$velk_c/config" ]; then velk_nf=$velk_c/config; break 2; fi
        velk_below="$velk_below
$velk_c/modules"
      else
        velk_below="$velk_below
$velk_c"
      fi
    done
    set -f
  done
  velk_level=$velk_below
done
velk_n=0
while [ -z "$velk_nf" ] && [ -n "$velk_todo" ] && [ "$velk_n" -lt 12 ]; do
  velk_n=$((velk_n + 1))
  set --
  for velk_f in $velk_todo; do
    if [ -f "$velk_f" ]; then set -- "$@" "$velk_f"; elif [ -e "$velk_f" ]; then velk_nf=$velk_f; break; fi
  done
  velk_todo=
  [ -z "$velk_nf" ] && [ "$#" -gt 0 ] || break
  for velk_f in $(grep -D skip -li '^[[:space:]]*\[[[:space:]]*include' "$@" 2>/dev/null); do
    [ -n "$velk_x" ] || velk_x=$(printf '\001')
    velk_todo="$velk_todo
$(cd / && git config --no-includes --file "$velk_f" -z --get-regexp '^include(if\..*)?\.path$' 2>/dev/null |
  tr '\n\000' "$velk_x\n" | sed "s/^[^$velk_x]*$velk_x//" | while IFS= read -r velk_p; do
    case $velk_p in
      "~/"*) printf '%s\n' "$HOME/${velk_p#"~/"}" ;;
      /*) printf '%s\n' "$velk_p" ;;
      *) printf '%s\n' "${velk_f%/*}/$velk_p" ;;
    esac
  done)"
  done
done
set --
IFS=$velk_ifs
[ -n "$velk_glob" ] && set +f
)sh";
}

std::string settings_pipe_said() {
  const std::string text = i18n::fill(i18n::text("git_not_a_plain_file").value_or("{0}"), {"\x01"});
  const auto at = text.find('\x01');
  return at == std::string::npos
             ? helpers::shell_quote(text) + "\" $velk_nf\""
             : helpers::shell_quote(text.substr(0, at)) + "\"$velk_nf\"" + helpers::shell_quote(text.substr(at + 1));
}

}  // namespace velk::code
