// The signed prebuilt image: manifest and signature first, then every file with its digest, then
// the installation into the active runtime.
#include <fmt/format.h>

#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "provision/config.hpp"
#include "provision/progress.hpp"
#include "provision/provision.hpp"
#include "qemu/qemu.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/texts.hpp"
#include "sandbox_os/sandbox_os.hpp"
#include "shared/image_manifest.hpp"
#include "util/log.hpp"
#include "util/process.hpp"

namespace velk::provision {
namespace fs = std::filesystem;

namespace {

// Installs a prebuilt image whose signed manifest supplies the digest of each file it downloads.
// install_image fetches and verifies the manifest, then hands it to install_vm when the virtual
// machine is active outside local mode, and to install_rootfs otherwise. Both look their files up
// in the manifest and get them through download_checked before they touch the runtime. The outcome
// not_available means that no key is built in or no manifest could be fetched; once a manifest has
// arrived, every later failure is an error instead.
constexpr std::string_view kRootfsName = "velk-sandbox-rootfs.tar.gz";

struct VmFile {
  std::string_view name;
  float share;
};
constexpr VmFile kVmFiles[] = {{"vm/vmlinuz", 0.01f}, {"vm/initrd.img", 0.02f}, {"vm/system.qcow2", 0.85f}};

std::string import_failed(std::string_view why) { return sandbox::message("sandbox_import_failed", {why}); }

std::expected<void, std::string> install_rootfs(const sandbox::SandboxHandle& sandbox, const shared::Manifest& m,
                                                const fs::path& dir) {
  const shared::ManifestFile* entry = shared::sync::find_manifest_file(m, kRootfsName);
  if (!entry) return std::unexpected(std::string("manifest names no root file system"));
  const fs::path archive = dir / kRootfsName;
  if (auto got = download_checked(sandbox, image_url(entry->name), archive, entry->sha256, 0.85f); !got) {
    return std::unexpected(got.error());
  }
  set_progress(sandbox, sandbox::Phase::importing, 0.88f);
  auto imported = runtime::import_or_create(archive, dir);
  std::error_code ec;
  // Removed before the result is looked at, so the archive goes whether or not the import worked.
  fs::remove(archive, ec);
  if (!imported) return std::unexpected(import_failed(imported.error()));
  util::logf("SANDBOX", "Fertiges Abbild Revision {} vom {} eingespielt", m.revision, m.created);
  return {};
}

// Steps after the downloads; any failure is the step's own text.
std::expected<void, std::string> set_up_vm(const fs::path& download) {
  const fs::path vm = qemu::vm_dir();
  std::error_code ec;
  fs::create_directories(vm, ec);
  if (ec) return std::unexpected(ec.message());
  auto img = qemu::qemu_img_path();
  if (!img) return std::unexpected(std::string("qemu-img not found"));
  // The conversion writes to a .new file beside the disk image, so the present system.qcow2 stays
  // whole until qemu-img has exited with 0 and the rename replaces it.
  auto converted = util::run_with_timeout(
      util::Command{img->string(),
                    {"convert", "-O", "qcow2", "-o", "cluster_size=2M", (download / "system.qcow2").string(),
                     (vm / "system.qcow2.new").string()},
                    {},
                    {}},
      std::nullopt, config().convert_limit);
  if (!converted) return std::unexpected(converted.error());
  if (converted->code != 0) {
    fs::remove(vm / "system.qcow2.new", ec);
    std::string why = converted->stderr_text;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return std::unexpected(fmt::format("qemu-img: {}", why));
  }
  fs::rename(vm / "system.qcow2.new", vm / "system.qcow2", ec);
  if (ec) return std::unexpected(ec.message());
  for (const char* f : {"vmlinuz", "initrd.img"}) {
    fs::copy_file(download / f, vm / f, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(ec.message());
  }
  // The new system may present another SSH host key, and an entry remembered from the former one
  // would then make the connection fail. The file may well be absent on a first set-up, so the
  // result is not checked.
  fs::remove(qemu::known_hosts_path(), ec);
  if (auto key = qemu::ensure_ssh_key(); !key) return std::unexpected(key.error());
  return {};
}

std::expected<void, std::string> install_vm(const sandbox::SandboxHandle& sandbox, const shared::Manifest& m,
                                            const fs::path& dir) {
  // Checked first, so that nothing large is downloaded for a host that cannot run the machine.
  if (!qemu::find_qemu()) return std::unexpected(sandbox::message("vm_no_hypervisor"));
  const fs::path download = dir / "sandbox_vm_download";
  std::error_code ec;
  fs::create_directories(download, ec);
  if (ec) return std::unexpected(ec.message());
  for (const auto& f : kVmFiles) {
    const shared::ManifestFile* entry = shared::sync::find_manifest_file(m, f.name);
    if (!entry) return std::unexpected(fmt::format("manifest names no {}", f.name));
    // Drops the manifest's folder: vm/vmlinuz is stored as vmlinuz directly in the download
    // folder, which is where set_up_vm looks for it.
    const fs::path target = download / fs::path(std::string(f.name)).filename();
    if (auto got = download_checked(sandbox, image_url(entry->name), target, entry->sha256, f.share); !got) {
      return std::unexpected(got.error());
    }
  }
  set_progress(sandbox, sandbox::Phase::importing, 0.88f);
  qemu::vm_systemctl();
  auto done = set_up_vm(download);
  // The downloads go after a failed set-up too; its message is already held in done, and a later
  // attempt fetches the files again.
  fs::remove_all(download, ec);
  if (!done) return std::unexpected(import_failed(done.error()));
  util::logf("SANDBOX", "VM-Abbild Revision {} vom {} eingerichtet", m.revision, m.created);
  return {};
}

}  // namespace

std::string image_url(std::string_view name) {
  return fmt::format("{}/{}/{}", net::endpoints::base("sandbox_images"), sandbox_os::kImageRevision, name);
}

std::expected<ImageOutcome, std::string> install_image(const sandbox::SandboxHandle& sandbox, const fs::path& dir) {
  const Config cfg = config();
  if (cfg.image_key.empty()) {
    // Nothing could be trusted without the maker's key: the build goes on locally.
    util::log("SANDBOX", "Kein Schlüssel für fertige Abbilder in diesem Build");
    return ImageOutcome::not_available;
  }
  net::Limits limits;
  limits.connect = cfg.manifest_connect;
  limits.total = cfg.manifest_limit;
  // 4u << 20 is 4,194,304 bytes, 4 MiB; the same limits serve the signature's request below.
  limits.max_body = 4u << 20;
  net::Request request;
  request.url = image_url("manifest.json");
  auto manifest = net::fetch(request, limits);
  // Any failure here, from no connection to a 404, counts as no image being offered, not as an
  // error.
  if (!manifest || manifest->status < 200 || manifest->status > 299) return ImageOutcome::not_available;
  request.url = image_url("manifest.json.sig");
  auto signature = net::fetch(request, limits);
  if (!signature || signature->status < 200 || signature->status > 299) {
    return std::unexpected(std::string("manifest without signature"));
  }
  // The signature and every rule of the manifest are checked before any file is fetched.
  auto m = shared::verify_image_manifest(cfg.image_key, manifest->body, signature->body);
  if (!m) return std::unexpected(m.error());
  // A correctly signed manifest is still refused when it belongs to another revision or another
  // base. The length test also covers a build with no pinned base: two empty digests would be
  // equal, but an empty one is not 64 digits long.
  if (m->revision != sandbox_os::kImageRevision || m->base_sha256.size() != 64 || m->base_sha256 != cfg.base_sha256) {
    return std::unexpected(fmt::format("image of revision {} (wanted {})", m->revision, sandbox_os::kImageRevision));
  }
  const bool vm = !runtime::local_mode() && runtime::vm_active();
  auto installed = vm ? install_vm(sandbox, *m, dir) : install_rootfs(sandbox, *m, dir);
  if (!installed) return std::unexpected(installed.error());
  return ImageOutcome::installed;
}

}  // namespace velk::provision
