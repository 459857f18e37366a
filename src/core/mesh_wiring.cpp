#include "core/mesh_wiring.hpp"

#include "mesh/identity.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace velk::core {
namespace {

class ProgramMeshEnv : public mesh::HostEnv {
 public:
  ProgramMeshEnv(std::shared_ptr<cloud_link::CloudLink> cloud, vault::Vault vault)
      : cloud_(std::move(cloud)), vault_(std::move(vault)) {}

  std::optional<mesh::CloudAccess> cloud_access() const override {
    auto login = cloud_link::url_and_token(*cloud_);
    if (!login) return std::nullopt;
    mesh::CloudAccess access;
    access.base = std::move(login->base);
    access.token = std::move(login->token);
    access.headers = cloud_->headers;
    return access;
  }

  settings::AppSettings settings() const override { return vault::read_settings(vault_); }

 private:
  std::shared_ptr<cloud_link::CloudLink> cloud_;
  vault::Vault vault_;
};

}  // namespace

std::shared_ptr<mesh::Mesh> open_mesh(const vault::Vault& vault) {
  auto identity = mesh::load_or_create_key(util::data_dir(), vault.key());
  if (!identity) {
    util::logf("MESH", "Mesh bleibt aus: {}", identity.error());
    return nullptr;
  }
  return mesh::new_mesh(*identity);
}

std::shared_ptr<mesh::HostEnv> mesh_env(std::shared_ptr<cloud_link::CloudLink> cloud, vault::Vault vault) {
  return std::make_shared<ProgramMeshEnv>(std::move(cloud), std::move(vault));
}

}  // namespace velk::core
