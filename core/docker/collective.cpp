/*
 * Supplies NCCL's environment in two independent parts: fixed settings for the whole cluster, and
 * settings naming one machine's interface and adapter.
 */
#include "core/docker/collective.hpp"

namespace docker::collective {

std::string NcclRoce::name() const { return "nccl-roce"; }

EnvMap NcclRoce::cluster_env() const {
  // The two empty values are deliberate: set-but-empty is not the same as unset.
  return {
      {"NCCL_ALGO", "Ring"},
      {"NCCL_BUFFSIZE", "33554432"},
      {"NCCL_CROSS_NIC", ""},
      {"NCCL_CUMEM_HOST_ENABLE", "0"},
      {"NCCL_DEBUG", "INFO"},
      {"NCCL_DMABUF_ENABLE", "0"},
      {"NCCL_IB_ADDR_FAMILY", "AF_INET"},
      {"NCCL_IB_DISABLE", "0"},
      {"NCCL_IB_GID_INDEX", ""},
      {"NCCL_IB_RETRY_CNT", "7"},
      {"NCCL_IB_ROCE_VERSION_NUM", "2"},
      {"NCCL_IB_TIMEOUT", "22"},
      {"NCCL_MAX_NCHANNELS", "2"},
      {"NCCL_MIN_NCHANNELS", "1"},
      {"NCCL_NET_GDR_LEVEL", "0"},
      {"NCCL_NVLS_ENABLE", "0"},
      {"NCCL_PROTO", "Simple"},
  };
}

EnvMap NcclRoce::bind_interface(std::string_view iface, std::optional<std::string_view> adapter) const {
  // Without an interface nothing is bound, even if an adapter was given.
  if (iface.empty()) return {};
  EnvMap env{{"NCCL_SOCKET_IFNAME", std::string(iface)}};
  // Only an absent adapter leaves the variable unset; a present but empty one is passed on as an
  // empty value.
  if (adapter) env.emplace("NCCL_IB_HCA", std::string(*adapter));
  return env;
}

}  // namespace docker::collective
