// The components this build of VELK ships or links, with their licences: the list the About tab
// shows. Native components come from the operating system's packages (versions of Debian 12);
// front-end packages are the runtime dependencies of package.json. Update it when a dependency
// is added or its version changes.
export type ComponentKind = "native" | "frontend" | "sandbox" | "driver";

export interface ComponentNotice {
  name: string;
  version: string;
  licence: string;
  homepage: string;
  kind: ComponentKind;
}

export const COMPONENTS: readonly ComponentNotice[] = [
  { name: "nlohmann/json", version: "3.11.2", licence: "MIT", homepage: "https://github.com/nlohmann/json", kind: "native" },
  { name: "{fmt}", version: "9.1.0", licence: "MIT", homepage: "https://fmt.dev", kind: "native" },
  { name: "libcurl", version: "7.88.1", licence: "curl", homepage: "https://curl.se", kind: "native" },
  { name: "cpp-httplib", version: "0.11.4", licence: "MIT", homepage: "https://github.com/yhirose/cpp-httplib", kind: "native" },
  { name: "GTK", version: "3.24.38", licence: "LGPL-2.1-or-later", homepage: "https://gtk.org", kind: "native" },
  { name: "WebKitGTK", version: "2.50.6", licence: "LGPL-2.1-or-later AND BSD-2-Clause", homepage: "https://webkitgtk.org", kind: "native" },
  { name: "libayatana-appindicator", version: "0.5.92", licence: "LGPL-2.1-only OR LGPL-3.0-only", homepage: "https://github.com/AyatanaIndicators/libayatana-appindicator", kind: "native" },
  { name: "libnotify", version: "0.8.1", licence: "LGPL-2.1-or-later", homepage: "https://gitlab.gnome.org/GNOME/libnotify", kind: "native" },
  { name: "PCRE2", version: "10.42", licence: "BSD-3-Clause WITH PCRE2-exception", homepage: "https://www.pcre.org", kind: "native" },
  { name: "OpenSSL", version: "3.0.19", licence: "Apache-2.0", homepage: "https://www.openssl.org", kind: "native" },
  { name: "libsodium", version: "1.0.18", licence: "ISC", homepage: "https://libsodium.org", kind: "native" },
  { name: "utf8proc", version: "2.8.0", licence: "MIT", homepage: "https://juliastrings.github.io/utf8proc/", kind: "native" },
  { name: "Brotli", version: "1.0.9", licence: "MIT", homepage: "https://github.com/google/brotli", kind: "native" },
  { name: "zlib", version: "1.2.13", licence: "Zlib", homepage: "https://zlib.net", kind: "native" },
  { name: "React", version: "19.3.1", licence: "MIT", homepage: "https://react.dev", kind: "frontend" },
  { name: "React DOM", version: "19.3.1", licence: "MIT", homepage: "https://react.dev", kind: "frontend" },
  { name: "scheduler", version: "0.28.0", licence: "MIT", homepage: "https://react.dev", kind: "frontend" },
];
