#include "code/mod/submodules.hpp"

namespace velk::code {

// One read for all submodules at once, by one awk: each one's ".git" file, and the HEAD,
// commondir, packed-refs and loose branches of the git folder it names (guessed as git's own
// layout has it, the modules folder below the work tree's, and proved by the ".git" file's words)
// or of its own ".git" folder; the shell's tests first make sure each is a regular file (awk stops
// at a folder). A line is proved only when it is the whole file (git reads a file of more lines
// otherwise, or not at all). A git folder whose "commondir" names another (a worktree's) keeps its
// refs there: git's own look; the guard's own "commondir" names the folder itself. A packed ref
// counts only where no loose file of that name exists. A path holding a ':', a '\' or a pattern
// character is git's own look too.
std::string unmoved_submodules_lines() {
  return R"SH(velk_msame() (
  velk_sa=$(awk -F'	' 'NR > 4000 { exit 3 } NF == 2 && $1 ~ /^160000 [0-9a-f]+ 0$/ && $2 !~ /^"|[\\:*?[]/ { split($1, w, " "); print w[2] " " $2 }') || return 0
  [ -n "$velk_sa" ] || return 0
  set -f; IFS='
'
  velk_sf=; velk_sg=
  for velk_e in $velk_sa; do
    velk_p=${velk_e#* }
    [ -d "$velk_p" ] && [ ! -L "$velk_p" ] || continue
    velk_q=$velk_p
    while [ "${velk_q%/*}" != "$velk_q" ] && [ ! -L "$velk_q" ]; do velk_q=${velk_q%/*}; done
    [ ! -L "$velk_q" ] || continue
    if [ -f "$velk_p/.git" ]; then velk_d=.git/modules/$velk_p; velk_sf="$velk_sf$velk_p/.git
"
    elif [ -d "$velk_p/.git" ]; then velk_d=$velk_p/.git
    else continue; fi
    velk_c=-
    if [ -e "$velk_d/commondir" ] || [ -L "$velk_d/commondir" ]; then
      [ -f "$velk_d/commondir" ] || continue
      velk_c=$velk_d/commondir; velk_sf="$velk_sf$velk_c
"
    fi
    [ -f "$velk_d/HEAD" ] || continue
    velk_sf="$velk_sf$velk_d/HEAD
"
    if [ -e "$velk_d/packed-refs" ] || [ -L "$velk_d/packed-refs" ]; then
      [ -f "$velk_d/packed-refs" ] || continue
      velk_sf="$velk_sf$velk_d/packed-refs
"
    fi
    set +f
    for velk_f in "$velk_d"/refs/heads/*; do [ -f "$velk_f" ] && velk_sf="$velk_sf$velk_f
"; done
    set -f
    velk_sg="$velk_sg$velk_e	$velk_c	$velk_d
"
  done
  [ -n "$velk_sg" ] || return 0
  for velk_e in $(velk_ml=$velk_sg velk_mf=$velk_sf awk '
    BEGIN { nf = split(ENVIRON["velk_mf"], F, "\n")
      for (i = 1; i <= nf; i++) { f = F[i]; if (f == "") continue
        while ((getline v < f) > 0) { t[f] = v; k[f]++
          if (f ~ /\/packed-refs$/ && v ~ /^[0-9a-f]+ refs\//) { s = index(v, " "); r = f SUBSEP substr(v, s + 1); pk[r]++; pv[r] = substr(v, 1, s - 1) } }
        close(f) }
      n = split(ENVIRON["velk_ml"], e, "\n")
      for (i = 1; i <= n; i++) { if (e[i] == "") continue
      s = index(e[i], " "); o = substr(e[i], 1, s - 1); rest = substr(e[i], s + 1); s = index(rest, "\t")
      p = substr(rest, 1, s - 1); rest = substr(rest, s + 1); s = index(rest, "\t"); cd = substr(rest, 1, s - 1); d = substr(rest, s + 1)
      if (cd != "-" && (k[cd] != 1 || t[cd] != ".")) continue
      if (d != p "/.git") {
        g = p "/.git"; if (k[g] != 1 || t[g] !~ /^gitdir: ./) continue
        w = substr(t[g], 9); up = ""; m = split(p, pc, "/"); for (j = 1; j <= m; j++) up = up "../"
        if (w != up d && w != ENVIRON["PWD"] "/" d) continue }
      h = d "/HEAD"
      if (k[h] != 1) continue
      if (t[h] == o) { print p; continue }
      if (t[h] !~ /^ref: refs\/[^ ]+$/) continue
      r = substr(t[h], 6); lf = d "/" r
      if (lf in k) { if (k[lf] == 1 && t[lf] == o) print p; continue }
      q = d "/packed-refs" SUBSEP r
      if (pk[q] == 1 && pv[q] == o) print "P\t" p "\t" lf } }'); do
    case $velk_e in
      "P	"*) velk_e=${velk_e#P	}; velk_f=${velk_e#*"	"}
        [ -e "$velk_f" ] || [ -L "$velk_f" ] || printf '%s\n' "${velk_e%%"	"*}" ;;
      *) printf '%s\n' "$velk_e" ;;
    esac
  done
)
velk_mpaths() {
  velk_mm=$1; velk_mw=$2; shift 2
  set -f; velk_mifs=$IFS; IFS='
'
  for velk_mx in $velk_mw; do set -- "$@" ":($velk_mm)$velk_mx"; done
  IFS=$velk_mifs; set +f
  "$@"
}
)SH";
}

std::string submodule_status_function_lines() {
  return R"SH(velk_mstatus() {
  velk_mu=; velk_ms=
  [ -f .gitmodules ] && [ -e .git ] && if [ -n "${1-}" ]; then velk_mu=$(cat "$1" 2>/dev/null); else
    velk_mu=$(git ls-files -s 2>/dev/null | velk_msame); fi && [ -n "$velk_mu" ] &&
    velk_ms=$(velk_mpaths literal "$velk_mu" git diff-index --cached --relative --name-only HEAD --) ||
    { git status --short --ignore-submodules=dirty; return; }
  if [ -n "$velk_ms" ]; then
    velk_mx=$velk_mu; velk_mu=
    set -f; velk_mifs=$IFS; IFS='
'
    for velk_my in $velk_mx; do case "
$velk_ms
" in *"
$velk_my
"*) ;; *) velk_mu="$velk_mu$velk_my
";; esac; done
    IFS=$velk_mifs; set +f
  fi
  velk_mpaths exclude,literal "$velk_mu" git status --short --ignore-submodules=dirty -- :/
}
)SH";
}

}  // namespace velk::code
