// The local build: the verified base archive, imported as the sandbox.
#include <fmt/format.h>

#include "helpers/unicode.hpp"
#include "net/endpoints.hpp"
#include "provision/config.hpp"
#include "provision/progress.hpp"
#include "provision/provision.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/texts.hpp"
#include "sandbox_os/sandbox_os.hpp"
#include "util/log.hpp"

namespace velk::provision {
namespace fs = std::filesystem;

std::string base_archive_url() {
  return fmt::format("{}/ubuntu-base/releases/24.04/release/{}", net::endpoints::base("ubuntu_images"),
                     sandbox_os::kBaseArchive);
}

bool is_vm_platform_error(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view marker : {"HCS_E_SERVICE_NOT_AVAILABLE", "HCS_E_HYPERV_NOT_INSTALLED", "0X80370102",
                                  "0X80370114", "VIRTUALMACHINEPLATFORM", "VIRTUAL MACHINE PLATFORM"}) {
    if (upper.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::expected<void, std::string> build_from_base(const sandbox::SandboxHandle& sandbox, const fs::path& dir) {
  const Config cfg = config();
  // Without a pinned digest nothing downloaded could be trusted.
  if (cfg.base_sha256.size() != 64) {
    return std::unexpected(sandbox::message(
        "download_failed", {"no digest of the base system in this build (VELK_SANDBOX_BASE_SHA256)"}));
  }
  const fs::path archive = dir / sandbox_os::kBaseArchive;
  auto present = sha256_file(archive);
  if (!present || *present != cfg.base_sha256) {
    if (auto got = download_checked(sandbox, base_archive_url(), archive, cfg.base_sha256, 0.07f); !got) {
      return std::unexpected(got.error());
    }
  }
  set_progress(sandbox, sandbox::Phase::importing, 0.08f);
  auto imported = runtime::import_or_create(archive, dir);
  if (imported) return {};
  // This runtime has no separate platform feature to switch on (the Windows case of this check);
  // the marker only makes the log say so.
  if (is_vm_platform_error(imported.error())) {
    util::logf("SANDBOX", "VM-Plattform fehlt: {}", helpers::trim(imported.error()));
  }
  return std::unexpected(sandbox::message("sandbox_import_failed", {imported.error()}));
}

}  // namespace velk::provision
