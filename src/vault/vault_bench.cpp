// Speed of the settings record's text forms and of the vault's read and write.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "settings/settings.hpp"
#include "vault/vault.hpp"

namespace {

using namespace velk;

settings::AppSettings sample() {
  settings::AppSettings s = settings::default_record();
  s.system_prompt = std::string(2000, 'p');
  s.api_keys.openrouter = "sk-or-v1-0123456789abcdef";
  for (int i = 0; i < 20; ++i) s.rate_limits["provider:" + std::to_string(i)] = {60, 100000, 1000, 1000000};
  return s;
}

void BM_SettingsToJson(benchmark::State& state) {
  auto s = sample();
  for (auto _ : state) benchmark::DoNotOptimize(settings::settings_to_json(s));
}
BENCHMARK(BM_SettingsToJson);

void BM_SettingsFromJson(benchmark::State& state) {
  auto text = settings::settings_to_json(sample());
  for (auto _ : state) benchmark::DoNotOptimize(settings::settings_from_json(text));
}
BENCHMARK(BM_SettingsFromJson);

void BM_NormalizeSettings(benchmark::State& state) {
  auto s = sample();
  settings::OutsideChecks checks;
  checks.style_exists = [](std::string_view) { return true; };
  for (auto _ : state) benchmark::DoNotOptimize(settings::normalize_settings(s, checks));
}
BENCHMARK(BM_NormalizeSettings);

struct BenchVault {
  std::filesystem::path dir;
  vault::Vault v;
  static BenchVault make() {
    auto dir = std::filesystem::temp_directory_path() / ("velk-vault-bench-" + std::to_string(::getpid()));
    vault::OpenOptions o;
    o.data_dir = dir / "data";
    o.protection.key_dir = dir / "keys";
    o.protection.user_id = "bench";
    o.protection.machine_id = "bench";
    return BenchVault{dir, vault::Vault::open(o)};
  }
  ~BenchVault() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_VaultReadSettings(benchmark::State& state) {
  auto b = BenchVault::make();
  (void)b.v.write(sample());
  for (auto _ : state) benchmark::DoNotOptimize(vault::read_settings(b.v));
}
BENCHMARK(BM_VaultReadSettings);

// Each write normalises, encrypts and replaces vault.enc with an fsync.
void BM_VaultWriteSettings(benchmark::State& state) {
  auto b = BenchVault::make();
  auto s = sample();
  for (auto _ : state) benchmark::DoNotOptimize(vault::write_settings(b.v, s));
}
BENCHMARK(BM_VaultWriteSettings)->Unit(benchmark::kMicrosecond);

}  // namespace
