#include "mesh/buyer/picture_check.hpp"

#include <deque>
#include <mutex>
#include <unordered_set>

#include "mesh/wire/prompt_size.hpp"
#include "ollama/images.hpp"
#include "shared/digest.hpp"

namespace velk::mesh {
namespace {

// Only the verdict "opens" is kept: a picture that did not open is looked at again, and nothing a
// picture was never seen to do is taken on trust.
struct Opened {
  std::mutex lock;
  std::unordered_set<std::string> digests;
  std::deque<std::string> order;  // oldest first

  bool has(const std::string& digest) {
    std::lock_guard guard(lock);
    return digests.contains(digest);
  }
  void add(std::string digest) {
    std::lock_guard guard(lock);
    if (!digests.insert(digest).second) return;
    order.push_back(std::move(digest));
    if (order.size() > kOpenedPicturesKept) {
      digests.erase(order.front());
      order.pop_front();
    }
  }
};

Opened& opened() {
  static auto* o = new Opened();
  return *o;
}

bool opens(const std::string& picture) {
  json::Json local = json::Json::object();
  local["images"] = json::Json::array({picture});
  const json::Json read = ollama::image_inputs(std::move(local));
  const auto images = read.find("images");
  return images != read.end() && images->is_array() && images->size() == 1;
}

}  // namespace

bool pictures_open(const std::vector<json::Json>& messages) {
  for (const auto& picture : picture_data(messages)) {
    std::string digest = shared::sha256_hex(picture);
    if (opened().has(digest)) continue;
    if (!opens(picture)) return false;
    opened().add(std::move(digest));
  }
  return true;
}

}  // namespace velk::mesh
