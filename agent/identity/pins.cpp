#include "agent/identity/pins.hpp"

#include <vector>

#include <fmt/format.h>

#include "agent/identity/private_file.hpp"
#include "base/text.hpp"
#include "core/io/lock.hpp"
#include "core/secretfile.hpp"

namespace identity {

namespace {

// Far beyond any fleet (a pin is a few hundred bytes); a larger file is not ours.
constexpr std::size_t kReadLimit = 16 * 1024 * 1024;

base::Status save(const std::filesystem::path& path, const Pins& pins) {
  std::vector<Pin> list;
  list.reserve(pins.size());
  for (const auto& [id, pin] : pins) list.push_back(pin);
  return secretfile::write(path, fleet::pin::file_text(list));
}

base::Result<bool> set_grant(const PinStore& store, const fleet::NodeId& id, bool Pin::*grant, bool granted) {
  return store.update([&](Pins& pins) {
    auto it = pins.find(id);
    if (it == pins.end()) return false;
    it->second.*grant = granted;
    return true;
  });
}

}  // namespace

base::Result<Pins> PinStore::load() const {
  auto read = private_file::read(path, kReadLimit);
  if (!read) return base::fail(std::move(read).error().context(fmt::format("reading {}", path.string())));
  if (!read->has_value()) return Pins{};
  const private_file::Contents& c = **read;
  if ((c.mode & 0022) != 0) {
    // Whoever can write the pins can pin a machine of their own and grant it control.
    return base::fail(base::Error::format(
        "{} is writable by other accounts (mode {:o}). Another user on this machine could pin a machine of "
        "their own and grant it control; check the pins with `corvanectl peer list`, then run `chmod 600 {}`.",
        path.string(), c.mode, path.string()));
  }
  if (c.bytes.size() > kReadLimit) {
    return base::fail(base::Error::format("the file is larger than {} MiB", kReadLimit >> 20)
                          .context(fmt::format("reading {}", path.string())));
  }
  auto list = fleet::pin::read_file_text(c.bytes);
  if (!list) return base::fail(json::to_error(list.error()).context(fmt::format("parsing {}", path.string())));
  Pins pins;
  // On equal ids the later record wins.
  for (Pin& p : *list) pins.insert_or_assign(p.id, std::move(p));
  return pins;
}

base::Result<bool> PinStore::update(const std::function<bool(Pins&)>& change) const {
  return io::lock::with_exclusive(path, [&]() -> base::Result<bool> {
    Pins pins = BASE_TRY(load());
    if (!change(pins)) return false;
    BASE_TRY(save(path, pins));
    return true;
  });
}

base::Status PinStore::add(const Pin& pin) const {
  BASE_TRY(update([&](Pins& pins) {
    pins.insert_or_assign(pin.id, pin);
    return true;
  }));
  return {};
}

base::Result<bool> PinStore::remove(const fleet::NodeId& id) const {
  return update([&](Pins& pins) { return pins.erase(id) > 0; });
}

base::Result<bool> PinStore::set_controller(const fleet::NodeId& id, bool granted) const {
  return set_grant(*this, id, &Pin::controller, granted);
}

base::Result<bool> PinStore::set_bench(const fleet::NodeId& id, bool granted) const {
  return set_grant(*this, id, &Pin::bench, granted);
}

std::string debug(const PinStore& store) {
  std::string out = "PinStore { path: ";
  base::text::append_debug_str(out, store.path.string());
  return out + " }";
}

}  // namespace identity
