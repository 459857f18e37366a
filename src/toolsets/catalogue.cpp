/*
 * Builds one table of installable sets on first use and answers lookups from it. build() joins
 * package lists, shell snippets and sizes into Toolset entries, catalogue() keeps the result for
 * the life of the process, and find_toolset and toolset_list read it from there. The entries hold
 * string views, so the scripts put together at run time are kept in static strings. Language
 * packages are not stored: packages_for asks the set's function pointer for them on each call.
 */
#include "toolsets/catalogue.hpp"

#include <nlohmann/json.hpp>

#include "i18n/i18n.hpp"
#include "sandbox_os/sandbox_os.hpp"
#include "toolsets/scripts.hpp"

namespace velk::toolsets {
namespace {

// "@NAME@" marks are filled by scripts.cpp (addresses and pinned digests).
constexpr std::string_view kWebPost = R"SH(# Apache serves /var/www as the sandbox user, so the agent edits sites directly.
sed -i 's/^export APACHE_RUN_USER=.*/export APACHE_RUN_USER=velk/; s/^export APACHE_RUN_GROUP=.*/export APACHE_RUN_GROUP=velk/' /etc/apache2/envvars
grep -q '^ServerName' /etc/apache2/apache2.conf || echo 'ServerName localhost' >> /etc/apache2/apache2.conf
a2enmod rewrite >/dev/null
# Once the folder is the sandbox user's, root changes nothing in it by name.
if [ "$(stat -c %u /var/www)" = 0 ]; then chown -R velk:velk /var/www; fi
# MariaDB: the sandbox user logs in via unix socket (no password) with full rights.
pgrep -x mariadbd >/dev/null || service mariadb start >/dev/null 2>&1
i=0; until mysqladmin ping >/dev/null 2>&1; do i=$((i+1)); [ $i -gt 60 ] && { echo 'MariaDB did not start'; exit 1; }; sleep 1; done
mysql -e "CREATE USER IF NOT EXISTS 'velk'@'localhost' IDENTIFIED VIA unix_socket; GRANT ALL PRIVILEGES ON *.* TO 'velk'@'localhost' WITH GRANT OPTION; FLUSH PRIVILEGES;"
# WP-CLI: a pinned release, verified against the SHA-512 this program carries, in a folder of root's
# own (a name in /tmp may be a task's link, or a file the task rewrites after the check).
W=$(mktemp -d) || exit 1
curl -fsSL --retry 3 -o "$W/wp-cli.phar" @WP_CLI_URL@
echo "@WP_CLI_SHA512@  $W/wp-cli.phar" | sha512sum -c - >/dev/null || { rm -rf "$W"; echo 'wp-cli checksum mismatch'; exit 1; }
install -m 755 "$W/wp-cli.phar" /usr/local/bin/wp
rm -rf "$W"
)SH";

// The closing true gives the snippet status 0 even when neither service was running. The sites in
// /var/www and the databases are not touched here.
constexpr std::string_view kWebRemove =
    "apache2ctl stop >/dev/null 2>&1; service mariadb stop >/dev/null 2>&1; rm -f /usr/local/bin/wp; true\n";

// Can be run repeatedly: a daemon is started only if no process of exactly that name exists. The
// exit 0 on a missing Apache ends the shell it runs in, not just these lines.
constexpr std::string_view kWebStart = R"SH([ -x /usr/sbin/apache2 ] || exit 0
pgrep -x mariadbd >/dev/null || service mariadb start >/dev/null 2>&1
pgrep -x apache2 >/dev/null || apache2ctl start >/dev/null 2>&1
true
)SH";

// A corepack that is missing or fails is ignored, because install_one counts a non-zero exit code
// as a failed set.
constexpr std::string_view kNodePost = "corepack enable >/dev/null 2>&1 || true\n";

// The apt source, its pin and its key go together; a source entry left without its signing key
// makes apt report a repository it cannot verify.
constexpr std::string_view kNodeRemove =
    "rm -f /etc/apt/sources.list.d/nodesource.list /etc/apt/preferences.d/nodesource.pref "
    "/etc/apt/keyrings/nodesource.gpg /var/lib/apt/velk-lists-stamp\n";

// An existing python.exe skips the MSI stage, while the wrappers, pip and the self-test run again
// each time. In an entry such as core:SUM, %%:* leaves the name and #*: the checksum. Wine's Z:
// drive is the Linux root, so /tmp/x/core.msi becomes Z:\tmp\x\core.msi. mktemp makes a folder for
// root alone, hence the chmod 755 before velk can read it. The empty mscoree and mshtml override
// keeps Wine from offering Mono and Gecko. The quoted EOF writes the wrapper's $ signs unexpanded.
constexpr std::string_view kWindowsPost = R"SH(PYV=3.12.10
PY=/home/velk/.wine/drive_c/Python312/python.exe
AS_VELK() { runuser -u velk -- env -u DISPLAY -u WAYLAND_DISPLAY HOME=/home/velk WINEPREFIX=/home/velk/.wine WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' "$@"; }
if [ ! -f "$PY" ]; then
  AS_VELK wineboot -i
  # The installers wait in a fresh folder of root's (a name in /tmp may be a task's link), which
  # the sandbox user may read but not change after the check.
  D=$(mktemp -d) || exit 1
  chmod 755 "$D"
  for pkg in core:@SHA_CORE@ \
             exe:@SHA_EXE@ \
             lib:@SHA_LIB@ \
             tcltk:@SHA_TCLTK@; do
    name=${pkg%%:*}; sum=${pkg#*:}
    curl -fsSL --retry 3 -o "$D/$name.msi" "@PYTHON_HOST@/ftp/python/$PYV/amd64/$name.msi"
    echo "$sum  $D/$name.msi" | sha256sum -c - >/dev/null || { rm -rf "$D"; echo "Windows Python: checksum mismatch ($name.msi)"; exit 1; }
    chmod 644 "$D/$name.msi"
    AS_VELK wine msiexec /i "Z:$(printf '%s' "$D/$name.msi" | tr / '\\')" /qn TARGETDIR='C:\Python312' ALLUSERS=0
    rm -f "$D/$name.msi"
  done
  rm -rf "$D"
  AS_VELK wineserver -w || true
fi
[ -f "$PY" ] || { echo 'Windows Python was not installed'; exit 1; }
cat > /usr/local/bin/winpython <<'EOF'
#!/bin/bash
# Windows Python (Wine) of VELK's "Build Windows programs" bundle.
# Under Wine it cannot start without stdin nor write to a plain file, so it
# always gets stdin (/dev/null if there is none) and pipes for its output;
# the exit code is kept.
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine}" WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
{ true <&0; } 2>/dev/null || exec </dev/null
set -o pipefail
wine "$WINEPREFIX/drive_c/Python312/python.exe" "$@" 2> >(cat >&2) | cat
EOF
printf '#!/bin/sh\nexec winpython -m pip "$@"\n' > /usr/local/bin/winpip
printf '#!/bin/sh\nexec winpython -m PyInstaller "$@"\n' > /usr/local/bin/pyinstaller-win
chmod 755 /usr/local/bin/winpython /usr/local/bin/winpip /usr/local/bin/pyinstaller-win
AS_VELK winpython -m ensurepip --default-pip </dev/null
AS_VELK winpip install --disable-pip-version-check --no-warn-script-location -q --upgrade pip pyinstaller </dev/null
# Self-test: a real Windows program must come out. It runs wholly as the sandbox user, in a
# folder of that user's.
AS_VELK sh -c 'T=$(mktemp -d /home/velk/.velk-wintest-XXXXXX) || exit 1; cd "$T" || exit 1
printf "print(\"ok\")\n" > hallo.py
pyinstaller-win --onefile --noconfirm --log-level ERROR hallo.py </dev/null
file dist/hallo.exe | grep -q PE32; r=$?; cd /; rm -rf "$T"; exit $r' </dev/null || { echo 'Self-test: no Windows .exe was built'; exit 1; }
AS_VELK wineserver -k || true
)SH";

// Wine's server is stopped first, so that its programs do not write into the prefix while it is
// being deleted. The deletion runs as velk and so has only that user's rights. The whole prefix
// goes, including other Windows programs installed there.
constexpr std::string_view kWindowsRemove = R"SH(runuser -u velk -- env HOME=/home/velk wineserver -k >/dev/null 2>&1
rm -f /usr/local/bin/winpython /usr/local/bin/winpip /usr/local/bin/pyinstaller-win
runuser -u velk -- env HOME=/home/velk rm -rf /home/velk/.wine
true
)SH";

std::string node_pre() { return node_repo_script(); }

const zorvo::App* app(std::string_view name) { return zorvo::app_for_toolset(name); }

// Entry order matters beyond looks: the lists follow it and the tests address sets by index.
std::vector<Toolset> build() {
  auto none = &no_language_packages;
  auto no_pre = &no_pre_script;
  // Static because post_install is only a view; a local string would be gone once build() returns.
  static const std::string web_post = fill_script_marks(kWebPost);
  static const std::string windows_post = fill_script_marks(kWindowsPost);
  // The initialisers are positional: id, packages, language function, pre-install function, the
  // post-install, remove and start snippets, app, size in MB, recommended. The three snippets
  // share one type, so swapping two of them or reordering Toolset's fields still compiles.
  std::vector<Toolset> sets = {
      {"web",
       {"apache2", "libapache2-mod-php", "mariadb-server", "mariadb-client", "php-cli", "php-mysql", "php-curl",
        "php-gd", "php-mbstring", "php-xml", "php-zip", "php-intl", "php-imagick", "php-bcmath"},
       none, no_pre, web_post, kWebRemove, kWebStart, nullptr, 260, false},
      {"node", {"nodejs"}, none, &node_pre, kNodePost, kNodeRemove, "", nullptr, 230, true},
      {"python",
       {"python3-dev", "build-essential", "pipx", "ipython3", "python3-numpy", "python3-pandas", "python3-matplotlib",
        "python3-requests", "python3-bs4", "python3-lxml", "python3-openpyxl", "python3-yaml"},
       none, no_pre, "", "", "", nullptr, 420, true},
      {"docs",
       {"libreoffice-writer", "libreoffice-calc", "libreoffice-impress", "libreoffice-gtk3", "pandoc", "poppler-utils",
        "qpdf", "ghostscript", "tesseract-ocr", "tesseract-ocr-eng", "ocrmypdf"},
       &docs_language_packages, no_pre, "", "", "", nullptr, 650, false},
      {"build",
       {"build-essential", "cmake", "pkg-config", "gdb", "git-lfs", "ripgrep", "fd-find", "tree", "htop", "sqlite3",
        "shellcheck"},
       none, no_pre, "", "", "", nullptr, 330, false},
      {"java", {"openjdk-21-jdk-headless", "maven"}, none, no_pre, "", "", "", nullptr, 390, false},
      {"media", {"gimp", "inkscape", "ffmpeg"}, none, no_pre, "", "", "", nullptr, 520, false},
      {"windows", {"wine", "wine64"}, none, no_pre, windows_post, kWindowsRemove, "", nullptr, 950, false},
  };
  // Id and size in MB. The array is local, but its views point at string literals, so the ids
  // copied into the sets stay valid.
  const std::pair<std::string_view, std::uint32_t> apps[] = {
      {"zorv-photo", 120}, {"zorv-raw", 115},    {"zorv-vector", 134}, {"zorv-figure", 98}, {"zorv-design", 119},
      {"zorv-writer", 106}, {"zorv-slides", 100}, {"zorv-sheet", 47},  {"zorv-pdf", 107},   {"zorv-film", 102},
      {"zorv-effects", 76}, {"zorv-audio", 20},   {"zorv-cad", 70}};
  // The id is also the package name: zorv-cad installs zorv-cad plus the two graphics packages and
  // counts as 70 MB. These sets take indices 8 to 20, after the eight general ones.
  for (const auto& [id, size] : apps)
    sets.push_back({id, {id, "mesa-vulkan-drivers", "libegl-mesa0"}, none, no_pre, "", "", "", app(id), size, false});
  // The launcher list and the desktop's launchers are the sandbox user's: that user writes them, so
  // a link a task left at either name leads only where a task may write anyway.
  static const std::string launcher_post =
      sandbox_os::as_user_line("M=/home/velk/.config/velk/desktop-launchers; if [ -f \"$M\" ] && [ ! -L \"$M\" ]; then echo " +
                               std::string(kLauncherId) + " >> \"$M\"; fi") +
      "true\n";
  // The install snippet appends a line on each run; sed deletes every line holding the id, so
  // repeated entries go too. The pattern spells the id out and must be kept in step with
  // kLauncherId. The list is edited only if it is a regular file and not a link.
  static const std::string launcher_remove =
      sandbox_os::as_user_line("rm -f /home/velk/Desktop/" + std::string(kLauncherId) +
                               ".desktop; M=/home/velk/.config/velk/desktop-launchers; if [ -f \"$M\" ] && [ ! -L \"$M\" ]; "
                               "then sed -i '/zorvo-launcher/d' \"$M\"; fi") +
      "true\n";
  sets.push_back({zorvo::kLauncher, {zorvo::kLauncher, "mesa-vulkan-drivers", "libegl-mesa0"}, none, no_pre,
                  launcher_post, launcher_remove, "", app(zorvo::kLauncher), 13, false});
  return sets;
}

}  // namespace

// These two give sets without such extras something to call: packages_for uses language_packages
// without a null check.
std::string no_pre_script() { return {}; }
std::vector<std::string> no_language_packages(std::string_view) { return {}; }

// LibreOffice and Tesseract name languages differently, so each language needs two suffixes. The
// match is exact: "de-AT" gets nothing. English gets nothing either, as tesseract-ocr-eng is
// already in the fixed list.
std::vector<std::string> docs_language_packages(std::string_view language) {
  std::string_view office, ocr;
  if (language == "de") office = "de", ocr = "deu";
  else if (language == "es") office = "es", ocr = "spa";
  else if (language == "fr") office = "fr", ocr = "fra";
  else if (language == "it") office = "it", ocr = "ita";
  else if (language == "zh") office = "zh-cn", ocr = "chi-sim";
  else return {};
  return {"libreoffice-l10n-" + std::string(office), "tesseract-ocr-" + std::string(ocr)};
}

// Built by the first caller, with the language guaranteeing a single initialisation even across
// threads. The vector is not changed afterwards, so pointers from find_toolset stay valid until
// the process ends.
const std::vector<Toolset>& catalogue() {
  static const std::vector<Toolset> sets = build();
  return sets;
}

// Returns null for an unknown id, which callers handling ids from outside must check.
const Toolset* find_toolset(std::string_view id) {
  for (const auto& s : catalogue())
    if (s.id == id) return &s;
  return nullptr;
}

// The fixed packages keep their places and the language ones follow: docs with "de" gives 11 + 2 =
// 13 names.
std::vector<std::string> packages_for(const Toolset& set, std::string_view language) {
  std::vector<std::string> out(set.packages.begin(), set.packages.end());
  for (auto& p : set.language_packages(language)) out.push_back(std::move(p));
  return out;
}

// ordered_json writes keys in the order they are set here, starting with id.
nlohmann::ordered_json toolset_list(std::string_view language) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& s : catalogue()) {
    // The launcher is no choice of its own: expand_with_launcher adds it to a selection that holds
    // a creative app. That leaves 21 of the 22 sets.
    if (s.id == zorvo::kLauncher) continue;
    nlohmann::ordered_json item;
    item["id"] = s.id;
    item["size_mb"] = s.size_mb;
    item["recommended"] = s.recommended;
    item["packages"] = packages_for(s, language);
    // A set counts as a creative app when it has an App entry, not by its name.
    item["zorv"] = s.app != nullptr;
    list.push_back(std::move(item));
  }
  return list;
}

std::string current_language() { return std::string(i18n::code(i18n::current_language())); }

}  // namespace velk::toolsets
