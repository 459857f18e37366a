# Every library the build uses, each looked for once here with the Debian package that provides it,
# so a machine without it stops at configure time with the package to install rather than later
# with a missing header. scripts/install-deps installs them all.

set(VELK_DEPS_HINT "scripts/install-deps installs every package the build needs")

# velk_need_package(<name> <debian-package> [find_package arguments...])
macro(velk_need_package name package)
  find_package(${name} ${ARGN} QUIET)
  string(TOUPPER "${name}" _velk_upper)
  if(NOT ${name}_FOUND AND NOT ${_velk_upper}_FOUND)
    message(FATAL_ERROR "${name} was not found: install the Debian package ${package} "
                        "(${VELK_DEPS_HINT})")
  endif()
endmacro()

# velk_need_pkgconfig(<prefix> <debian-package> <pkg-config modules...>): PkgConfig::<prefix>.
macro(velk_need_pkgconfig prefix package)
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET GLOBAL ${ARGN})
  if(NOT ${prefix}_FOUND)
    message(FATAL_ERROR "${ARGN} was not found by pkg-config: install the Debian package ${package} "
                        "(${VELK_DEPS_HINT})")
  endif()
endmacro()

find_program(VELK_PKG_CONFIG pkg-config)
if(NOT VELK_PKG_CONFIG)
  message(FATAL_ERROR "pkg-config was not found: install the Debian package pkg-config "
                      "(${VELK_DEPS_HINT})")
endif()
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# The set-up check and the tests' helper servers run Debian's own Python, whatever else is on PATH.
find_program(VELK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VELK_PYTHON3)
  message(FATAL_ERROR "/usr/bin/python3 was not found: install the Debian package python3 (${VELK_DEPS_HINT})")
endif()

velk_need_package(nlohmann_json nlohmann-json3-dev)
velk_need_package(fmt libfmt-dev)
velk_need_package(GTest "libgtest-dev and libgmock-dev")
if(NOT TARGET GTest::gmock)
  message(FATAL_ERROR "GoogleMock was not found: install the Debian package libgmock-dev "
                      "(${VELK_DEPS_HINT})")
endif()
velk_need_package(benchmark libbenchmark-dev)
velk_need_package(OpenSSL libssl-dev)
velk_need_package(date libhowardhinnant-date-dev CONFIG)
# Boost.Beast and Asio are header-only: the headers are all the build needs.
velk_need_package(Boost libboost-dev 1.74 CONFIG)

velk_need_pkgconfig(SODIUM libsodium-dev libsodium)
velk_need_pkgconfig(PCRE2 libpcre2-dev libpcre2-8)
velk_need_pkgconfig(CURL libcurl4-openssl-dev libcurl)
velk_need_pkgconfig(HTTPLIB libcpp-httplib-dev cpp-httplib)
velk_need_pkgconfig(BROTLI libbrotli-dev libbrotlienc libbrotlidec)
velk_need_pkgconfig(UTF8PROC libutf8proc-dev libutf8proc)
velk_need_pkgconfig(LIBARCHIVE libarchive-dev libarchive)
velk_need_pkgconfig(SECCOMP libseccomp-dev libseccomp)
velk_need_pkgconfig(GMIME libgmime-3.0-dev gmime-3.0)
velk_need_pkgconfig(X11 libx11-dev x11)
velk_need_pkgconfig(GIO libglib2.0-dev gio-2.0)
# The compute mesh's QUIC transport and the TLS 1.3 under it.
velk_need_pkgconfig(GNUTLS libgnutls28-dev gnutls)
velk_need_pkgconfig(NGTCP2 libngtcp2-dev libngtcp2)
velk_need_pkgconfig(NGTCP2_CRYPTO libngtcp2-crypto-gnutls-dev libngtcp2_crypto_gnutls)
# Pictures a mesh host re-encodes: PNG and JPEG in, PNG out; GIF; WebP; zlib to measure PNG data.
velk_need_pkgconfig(STB libstb-dev stb)
velk_need_pkgconfig(GIF libgif-dev libgif)
velk_need_pkgconfig(WEBP libwebp-dev libwebp)
velk_need_package(ZLIB zlib1g-dev)
# The picture tests read written PNG files back with a reader other than the one under test.
velk_need_pkgconfig(PIXBUF libgdk-pixbuf-2.0-dev gdk-pixbuf-2.0)

# The window, tray and notifications. A build for a machine without a display may leave them out
# on purpose (-DVELK_GUI=OFF: the program then runs headless only).
option(VELK_GUI "Build the native window, tray and notifications" ON)
if(VELK_GUI)
  velk_need_pkgconfig(GTK3 libgtk-3-dev gtk+-3.0)
  velk_need_pkgconfig(WEBKIT libwebkit2gtk-4.1-dev webkit2gtk-4.1)
  velk_need_pkgconfig(APPINDICATOR libayatana-appindicator3-dev ayatana-appindicator3-0.1)
  velk_need_pkgconfig(LIBNOTIFY libnotify-dev libnotify)
endif()
