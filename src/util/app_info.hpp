#pragma once
// The application information record that the window shows (the body of get_app_info).
#include <string>

namespace velk::util {

struct AppInfo {
  std::string name;
  std::string version;
  std::string build;
  std::string data_dir;
  std::string workspace_dir;
  std::string log_file;
  bool uninstaller_available = false;
};

// Field order is the JSON key order.
template <class V>
void fields(V& v, AppInfo& a) {
  v("name", a.name);
  v("version", a.version);
  v("build", a.build);
  v("data_dir", a.data_dir);
  v("workspace_dir", a.workspace_dir);
  v("log_file", a.log_file);
  v("uninstaller_available", a.uninstaller_available);
}

// Fills the record; creates the data, logs and workspace folders as a side effect. Paths become
// text lossily (invalid UTF-8 turns into U+FFFD).
AppInfo app_info();

}  // namespace velk::util
