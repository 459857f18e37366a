#pragma once
// Synthetic GGUF files for tests: metadata entries and tensors laid out the way the format does.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace velk::gguf_merge::testing {

template <class T>
void put(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF));
}
inline void put_string(std::string& out, std::string_view s) {
  put<std::uint64_t>(out, s.size());
  out += s;
}

struct Tensor {
  std::string name;
  std::vector<std::uint64_t> dims;
  std::uint32_t type = 0;
  std::string data;  // its bytes
};

// One synthetic part: metadata entries as (key, type, value bytes), tensors laid out with the
// alignment in their order.
struct Part {
  std::uint32_t version = 3;
  std::vector<std::tuple<std::string, std::uint32_t, std::string>> meta;
  std::vector<Tensor> tensors;
  std::uint64_t alignment = 32;

  void u32(const std::string& key, std::uint32_t v) {
    std::string b;
    put(b, v);
    meta.emplace_back(key, 4, b);
  }
  void u16(const std::string& key, std::uint16_t v) {
    std::string b;
    put(b, v);
    meta.emplace_back(key, 2, b);
  }
  void text(const std::string& key, const std::string& v) {
    std::string b;
    put_string(b, v);
    meta.emplace_back(key, 8, b);
  }

  std::string bytes() const {
    std::string out = "GGUF";
    put(out, version);
    put<std::uint64_t>(out, tensors.size());
    put<std::uint64_t>(out, meta.size());
    for (const auto& [key, type, value] : meta) {
      put_string(out, key);
      put(out, type);
      out += value;
    }
    std::uint64_t offset = 0;
    std::vector<std::uint64_t> offsets;
    for (const auto& t : tensors) {
      put_string(out, t.name);
      put<std::uint32_t>(out, static_cast<std::uint32_t>(t.dims.size()));
      for (auto d : t.dims) put(out, d);
      put(out, t.type);
      put(out, offset);
      offsets.push_back(offset);
      offset += t.data.size();
      offset = (offset + alignment - 1) / alignment * alignment;
    }
    out.resize((out.size() + alignment - 1) / alignment * alignment, '\0');
    std::string data;
    for (std::size_t i = 0; i < tensors.size(); ++i) {
      data.resize(offsets[i], '\0');
      data += tensors[i].data;
    }
    return out + data;
  }
};

// One part of a model split in `count` parts, with the split keys a splitter writes and one tensor.
inline Part split_part(std::uint16_t index, std::uint16_t count, std::string tensor_name, std::string data) {
  Part p;
  p.text("general.architecture", "llama");
  p.u16("split.no", index);
  p.u16("split.count", count);
  p.u16("split.tensors.count", count);
  p.tensors.push_back({std::move(tensor_name), {data.size()}, 0, std::move(data)});
  return p;
}

}  // namespace velk::gguf_merge::testing
