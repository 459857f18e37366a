# The sandbox's program list for the other device, refreshed in place only when it changed; each
# refresh has temporary files of its own. Packages of the distribution's own archive (Ubuntu's,
# Mint's or Debian's suites) can be installed again anywhere; the rest exist only here.
export LC_ALL=C
H=/home/velk; F=$H/.velk-packages; C=$H/.velk-packages-cloud
T=$(mktemp "$H/.velk-packages.XXXXXX") || exit 1
A=$(mktemp) || { rm -f "$T"; exit 1; }
trap 'rm -f "$T" "$A"' EXIT
manual=$(apt-mark showmanual 2>/dev/null | sort -u)
[ -r /var/lib/velk/image-packages ] && manual=$(printf '%s\n' "$manual" | grep -vxF -f /var/lib/velk/image-packages)
aptl=$(apt list --installed 2>/dev/null)
apart=
if printf '%s\n' "$aptl" | grep -qE '^bash/[^ ]*,'; then
  apart=$(printf '%s\n' "$aptl" | awk '/\// {
      split($1, ns, "/"); name = ns[1]; suites = ns[2]; n = split(suites, s, ","); std = 0
      for (i = 1; i <= n; i++) if (s[i] ~ /^(noble|zena|nodistro|bookworm|trixie|stable|oldstable|testing|unstable)(-updates|-security|-backports|-proposed-updates)?$/) std = 1
      if (!std && ($0 ~ /,local\]/ || suites != "now")) print name }' | grep -vxE 'zorvo-launcher|[a-z]+zorv')
fi
printf '%s\n' "$apart" | grep . > "$A" || echo '#none#' > "$A"
here=$(printf '%s\n' "$manual" | grep -xF -f "$A" | tr '\n' ' ')
aptw=$(printf '%s\n' "$manual" | grep -vxF -f "$A" | tr '\n' ' ')
command -v flatpak >/dev/null 2>&1 && here="$here $(flatpak list --app --columns=application 2>/dev/null | tr '\n' ' ')"
npmw=$(command -v npm >/dev/null 2>&1 && npm ls -g --depth=0 -p --long 2>/dev/null | cut -d: -f2 | grep -vE '^(npm|corepack)@' | tr '\n' ' ')
pipw=$(for d in /usr/local/lib/python3*/dist-packages/*.dist-info; do [ -d "$d" ] || continue; b=${d##*/}; b=${b%.dist-info}; printf '%s==%s ' "${b%-*}" "${b##*-}"; done)
{
  echo '# Programme für das andere Gerät. VELK gleicht sie selbst ab.'
  echo "apt: $aptw" | sed 's/ *$//'
  echo "npm: $npmw" | sed 's/ *$//'
  echo "pip: $pipw" | sed 's/ *$//'
  echo "here: $here" | sed 's/  */ /g; s/ *$//'
  for d in "$H/Desktop" "$H/.local/share/applications"; do
    [ -d "$d" ] && [ ! -L "$d" ] || continue
    for f in "$d"/*.desktop; do
      [ -f "$f" ] && [ ! -L "$f" ] || continue
      [ "$(stat -c %s "$f")" -le 16384 ] || continue
      grep -qx 'X-VELK-Missing=true' "$f" && continue
      prog=$(sed -n 's/^Exec=//p' "$f" | head -n 1 | tr -d '"' | awk '{for (i = 1; i <= NF; i++) if ($i != "env" && $i !~ /=/) {print $i; exit}}')
      pkg=
      if [ -n "$prog" ]; then p=$(command -v "$prog" 2>/dev/null) && pkg=$(dpkg -S "$(readlink -f "$p")" 2>/dev/null | head -n 1 | cut -d: -f1); fi
      printf 'launcher: %s\t%s\t%s\n' "${f#$H/}" "$pkg" "$(base64 -w0 "$f")"
    done
  done
} > "$T"
if ! cmp -s "$T" "$F"; then mv -f "$T" "$F"; fi
printf 'here: %s\n' "$(sed -n 's/^here: //p' "$F" 2>/dev/null | head -n 1)"
printf 'other: %s\n' "$(sed -n 's/^here: //p' "$C" 2>/dev/null | head -n 1)"
