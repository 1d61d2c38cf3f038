#include "agent/discovery/beacon.hpp"

#include "base/text.hpp"

namespace discovery {

namespace {

const std::string* first(const TxtPairs& txt, std::string_view key) {
  for (const auto& [k, v] : txt)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace

TxtPairs Beacon::txt_properties() const {
  return {{"id", id.to_string()}, {"name", name.str()}, {"cl", can_launch ? "1" : "0"}, {"gpu", accelerator}};
}

std::optional<Beacon> Beacon::from_txt(const TxtPairs& txt, std::vector<boost::asio::ip::address> addresses,
                                       std::uint16_t port) {
  const std::string* id = first(txt, "id");
  if (!id) return std::nullopt;
  auto parsed = fleet::NodeId::parse(*id);
  if (!parsed) return std::nullopt;
  const std::string* name = first(txt, "name");
  const std::string* cl = first(txt, "cl");
  const std::string* gpu = first(txt, "gpu");
  std::string_view accel = gpu ? base::text::trim(*gpu) : std::string_view();
  return Beacon{*parsed,
                fleet::DisplayName(name ? std::string_view(*name) : std::string_view("unnamed")),
                cl && *cl == "1",
                accel.empty() ? std::string() : fleet::DisplayName(accel).str(),
                std::move(addresses),
                port};
}

std::string instance_name(const fleet::NodeId& id) { return "corvane-" + id.to_string().substr(0, 16); }

std::string host_name(const fleet::NodeId& id) { return instance_name(id) + ".local."; }

}  // namespace discovery
