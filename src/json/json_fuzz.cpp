// Fuzz target: the strict JSON layer. Any text either parses or fails with a message; what
// parses writes back to text that parses to the same value; the sorted writer agrees with the
// parser and the writer; records read without crashing.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "json/sorted_writer.hpp"

namespace {

struct Inner {
  std::string name;
  std::optional<std::uint16_t> port;
};
template <class V>
void fields(V& v, Inner& r) {
  v.required("name", r.name);
  v("port", r.port);
}

struct Outer {
  bool on = false;
  std::int64_t count = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  std::map<std::string, Inner> inner;
  velk::json::Json free;
};
template <class V>
void fields(V& v, Outer& r) {
  v("on", r.on);
  v("count", r.count);
  v("ratio", r.ratio);
  v("tags", r.tags);
  v("inner", r.inner);
  v("free", r.free);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = velk::json::parse(text);
  auto ordered = velk::json::parse_ordered(text);
  if (value.has_value() != ordered.has_value()) std::abort();
  if (value) {
    if (!velk::json::within_depth(text)) std::abort();
    auto again = velk::json::parse(velk::json::dump(*value));
    if (!again || *again != *value) std::abort();
    (void)velk::json::dump_pretty(*ordered);
  } else if (value.error().empty()) {
    std::abort();
  }
  // The sorted writer takes exactly what the parser takes, and writes what its dump writes.
  std::string sorted;
  auto written = velk::json::write_sorted(text, [&](std::string_view piece) {
    sorted.append(piece);
    return true;
  });
  if (written.has_value() != value.has_value()) std::abort();
  if (value && sorted != velk::json::dump(*value)) std::abort();
  if (!value && written.error() != value.error()) std::abort();
  auto record = velk::json::read_record<Outer>(text, velk::json::ArrayForm::allowed);
  if (record) (void)velk::json::write_record(*record);
  return 0;
}
