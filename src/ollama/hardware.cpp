#include "ollama/hardware.hpp"

#include "hardware/hardware.hpp"
#include "net/http_client.hpp"
#include "ollama/api.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::ollama {

HardwareInfo host_hardware() {
  const hardware::HardwareInfo probed = hardware::probe();
  HardwareInfo info;
  info.ram_total_gb = probed.ram_total_gb;
  info.ram_available_gb = probed.ram_available_gb;
  info.cpu_threads = probed.cpu_threads;
  for (const auto& g : probed.gpus) info.gpus.push_back(GpuInfo{g.name, g.vram_gb, g.source});
  info.vram_gb = probed.vram_gb;
  info.gpu_name = probed.gpu_name;
  return info;
}

HardwareInfo hardware(const LocalModels& local, bool refresh) {
  auto& s = *local.shared;
  if (!refresh) {
    std::shared_lock lock(s.hardware_lock);
    if (s.hardware) return *s.hardware;
  }
  HardwareProbe probe = local.options().probe;
  HardwareInfo info = probe ? probe() : unknown_hardware();
  util::logf("LOCAL", "Hardware: {:.1f} GB RAM, GPU {} {:.1f} GB VRAM", info.ram_total_gb, info.gpu_name, info.vram_gb);
  std::unique_lock lock(s.hardware_lock);
  s.hardware = info;
  return info;
}

LibraryCatalog library_catalog(const LocalModels& local, bool refresh, std::stop_token stop) {
  ollama_library::CatalogOptions options;
  options.site = local.library_site();
  options.cache_file = local.data_dir() / "ollama_library.json";
  const Options o = local.options();
  options.page = o.timing.page;
  if (o.now) options.now = o.now;
  return ollama_library::catalog(local.shared->catalog, options, refresh, stop);
}

Recommendations recommendations(const LocalModels& local, bool refresh, std::stop_token stop) {
  auto probed = util::run_blocking("local-hardware", [local, refresh] { return hardware(local, refresh); });
  LibraryCatalog catalog = library_catalog(local, refresh, stop);
  HardwareInfo info = probed.get();
  auto installed = list_models(local.base_url(), local.options().timing.recommend_tags, stop);
  std::string host = net::url_host(local.library_site());
  const Options o = local.options();
  ollama_library::Days today = o.now ? ollama_library::utc_date(o.now()) : ollama_library::local_today();
  return recommend(info, installed ? *installed : std::vector<LocalModel>{}, catalog, today, host);
}

}  // namespace velk::ollama
