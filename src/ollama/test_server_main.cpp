// Stands in for the local model server program in tests: started as "<program> serve", it answers
// GET /api/version (and an empty model list) at the address in OLLAMA_HOST until it is stopped.
// With TEST_SERVER_IGNORE_TERM set it ignores SIGTERM, like a server that does not stop when asked.
#include <httplib.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "serve") != 0) return 2;
  const char* host = std::getenv("OLLAMA_HOST");
  if (host == nullptr) return 2;
  std::string value = host;
  auto colon = value.rfind(':');
  if (colon == std::string::npos) return 2;
  std::string address = value.substr(0, colon);
  int port = std::atoi(value.c_str() + colon + 1);
  if (std::getenv("TEST_SERVER_IGNORE_TERM") != nullptr) ::signal(SIGTERM, SIG_IGN);
  httplib::Server server;
  server.set_tcp_nodelay(true);  // every loopback server answers kept-alive requests without delay
  server.Get("/api/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"0.0.0-test"})", "application/json");
  });
  server.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"models":[]})", "application/json");
  });
  server.Get("/api/ps", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"models":[]})", "application/json");
  });
  return server.listen(address, port) ? 0 : 1;
}
