#pragma once
// The host's hardware record as the local model code reads it: memory, processor threads and the
// graphics cards. The program fills it from the host hardware probe (ollama::host_hardware);
// tests inject a probe of their own, and without one the record holds the "nothing known" values.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velk::ollama {

struct GpuInfo {
  std::string name;
  double vram_gb = 0;
  std::string source;  // the probe that found the GPU
};

template <class V>
void fields(V& v, GpuInfo& g) {
  v("name", g.name);
  v("vram_gb", g.vram_gb);
  v("source", g.source);
}

struct HardwareInfo {
  double ram_total_gb = 0;      // GB of 2^30 bytes, one decimal
  double ram_available_gb = 0;
  std::uint32_t cpu_threads = 4;  // 4 when the system reports none
  std::vector<GpuInfo> gpus;      // largest graphics memory first
  double vram_gb = 0;             // of the first GPU; 0 without one
  std::string gpu_name;           // of the first GPU; empty without one
};

template <class V>
void fields(V& v, HardwareInfo& h) {
  v("ram_total_gb", h.ram_total_gb);
  v("ram_available_gb", h.ram_available_gb);
  v("cpu_threads", h.cpu_threads);
  v("gpus", h.gpus);
  v("vram_gb", h.vram_gb);
  v("gpu_name", h.gpu_name);
}

using HardwareProbe = std::function<HardwareInfo()>;

// What a probe answers when it can find out nothing: no memory known, 4 threads, no GPU.
HardwareInfo unknown_hardware();

}  // namespace velk::ollama
