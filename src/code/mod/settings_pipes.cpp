#include "code/mod/settings_pipes.hpp"

#include "helpers/text.hpp"
#include "i18n/i18n.hpp"

namespace velk::code {

std::string settings_pipe_lines() {
  return R"sh(velk_nf=
velk_x=$(printf '\001')
velk_todo=$(printf '%s\n' "$PWD/.git/config" "$PWD/.git/config.worktree" "$HOME/.gitconfig" "$HOME/.config/git/config"
  for velk_d in "$PWD/.git/modules" "$PWD/.git/worktrees"; do
    [ -d "$velk_d" ] && find "$velk_d" \( -name config -o -name config.worktree \) \( -type f -exec grep -li '^[[:space:]]*\[[[:space:]]*include' {} + -o -print \) 2>/dev/null
  done)
velk_n=0
while [ -z "$velk_nf" ] && [ -n "$velk_todo" ] && [ "$velk_n" -lt 12 ]; do
  velk_n=$((velk_n + 1))
  velk_next=
  while IFS= read -r velk_f; do
    [ -n "$velk_f" ] || continue
    if [ -e "$velk_f" ] && [ ! -f "$velk_f" ]; then velk_nf=$velk_f; break; fi
    [ -f "$velk_f" ] && grep -qi '^[[:space:]]*\[[[:space:]]*include' "$velk_f" 2>/dev/null || continue
    velk_next="$velk_next
$(cd / && git config --no-includes --file "$velk_f" -z --get-regexp '^include(if\..*)?\.path$' 2>/dev/null |
  tr '\n\000' "$velk_x\n" | sed "s/^[^$velk_x]*$velk_x//" | while IFS= read -r velk_p; do
    case $velk_p in
      "~/"*) printf '%s\n' "$HOME/${velk_p#"~/"}" ;;
      /*) printf '%s\n' "$velk_p" ;;
      *) printf '%s\n' "${velk_f%/*}/$velk_p" ;;
    esac
  done)"
  done <<velk_end
$velk_todo
velk_end
  velk_todo=$velk_next
done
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
