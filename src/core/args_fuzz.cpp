// Fuzz target: the bridge's argument decoding. The first byte picks a command of the table; the
// rest is a request body as the bridge reads it (strict JSON), decoded against that command's
// arguments and read back through every typed accessor.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/args.hpp"
#include "core/command_table.hpp"
#include "json/json.hpp"

using velk::core::Args;
using velk::core::Payload;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto table = velk::core::command_table();
  const auto& spec = table[data[0] % table.size()];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto parsed = velk::json::parse_ordered(body);
  if (!parsed) return 0;
  Payload payload;
  payload.value = std::move(*parsed);
  auto args = Args::decode(spec, payload);
  if (!args) {
    if (args.error().empty()) std::abort();
    return 0;
  }
  for (const auto& a : spec.args) {
    (void)args->get<std::optional<std::string>>(a.key);
    (void)args->get<std::optional<std::int64_t>>(a.key);
    (void)args->get<std::optional<std::uint64_t>>(a.key);
    (void)args->get<std::optional<std::int32_t>>(a.key);
    (void)args->get<std::optional<std::uint32_t>>(a.key);
    (void)args->get<std::optional<double>>(a.key);
    (void)args->get<std::optional<bool>>(a.key);
    (void)args->get<std::optional<std::vector<std::string>>>(a.key);
    (void)args->get<velk::core::Value>(a.key);
    if (const auto* raw = args->raw(a.key)) (void)raw->dump();
  }
  return 0;
}
