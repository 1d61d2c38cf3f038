/*
 * Both changes go through `PinStore::update`, directly or by way of `add`, so a lock, read or save
 * that fails comes back as the returned status.
 */
#include "agent/identity/pinning.hpp"

namespace fleet::pinning {

base::Status record_pairing(const identity::PinStore& store, const NodeId& id, std::string public_key,
                            DisplayName name, std::uint64_t paired_at, std::optional<std::string> last_address,
                            bool controller) {
  return store.add(identity::Pin{id, std::move(public_key), std::move(name), paired_at, std::move(last_address),
                                 controller, false});
}

base::Status remember_address(const identity::PinStore& store, const NodeId& id, std::string_view address) {
  // One locked pass: a grant revoked between a separate read and write would come back.
  BASE_TRY(store.update([&](identity::Pins& pins) {
    auto it = pins.find(id);
    // False makes `update` skip the save, so meeting a machine again at its recorded address
    // rewrites no file.
    if (it == pins.end() || it->second.last_address == address) return false;
    it->second.last_address = std::string(address);
    return true;
  }));
  // The bool is dropped: a caller cannot tell an unpinned machine from an unchanged address.
  return {};
}

}  // namespace fleet::pinning
