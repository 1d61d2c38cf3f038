/*
 * Manages the list of remote registries and the git clones behind it. Commands that change the
 * list load it under an exclusive lock, alter it in memory and then save it, with the lock held in
 * the loaded object until the handler returns. Adding saves only once a usable checkout is in
 * place, so a failed clone leaves the list on disk as it was. Listing and updating do not write
 * the list and load it without the lock.
 */
#include "cli/commands/registry.hpp"

#include <fmt/format.h>

#include "cli/commands/columns.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/logs.hpp"
#include "core/platform.hpp"
#include "core/registry/configured.hpp"
#include "core/version.hpp"

namespace commands::registry {

namespace {

namespace stdfs = std::filesystem;
using ::registry::remote::RemoteRegistry;
using ::registry::remote::RemoteStore;
using io::process::ProcessOutput;

// Takes the place of the origin in the refusal printed by `add`, which then reads `already holds a
// clone of something that is not a git checkout`.
constexpr std::string_view kNotACheckout = "something that is not a git checkout";

// Works out the path only; nothing is created here.
base::Result<stdfs::path> registry_cache(const Context& c) {
  stdfs::path base = BASE_TRY(platform::cache_base(c.host.env()));
  return base / "corvanectl" / "registries";
}

base::Error no_registry(std::string_view name) { return base::Error::format("no registry named `{}`", name); }

// Nothing to reuse there: a clone may be made in its place.
bool vacant(const stdfs::path& dir) {
  // With an error code the iterator does not throw: a path that is missing or cannot be opened as
  // a directory sets `ec` and counts as vacant. Otherwise, an iterator that starts at the end
  // means the directory has no entries.
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  return ec || it == stdfs::directory_iterator();
}

// The origin of the checkout at `dir`, trimmed; nothing when `dir` is not one git can read.
std::optional<std::string> origin_of(io::process::ProcessRunner& runner, const stdfs::path& dir) {
  auto o = runner.run({"git", "-C", dir.string(), "remote", "get-url", "origin"});
  if (!o.ok() || o->code != 0) return std::nullopt;
  std::string_view url = base::text::trim(o->stdout);
  if (url.empty()) return std::nullopt;
  // `url` is a view into the output held by `o`, so it must be copied before `o` goes away.
  return std::string(url);
}

// For messages only: words are not quoted, so an argument containing a space cannot be told from
// two.
std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

std::string row(std::string_view name, std::string_view kind, std::string_view source) {
  return fmt::format("{}  {}  {}\n", columns::pad(name, 12), columns::pad(kind, 8), source);
}

}  // namespace

// The lock stays empty, so a store loaded this way must not be saved: the file may have changed
// since it was read.
base::Result<LoadedStore> load_store(const Context& c) {
  stdfs::path file = BASE_TRY(::registry::configured::registries_file(c.config_dir));
  RemoteStore store = BASE_TRY(RemoteStore::load(c.host.files(), file));
  return LoadedStore{std::move(store), std::move(file), std::nullopt};
}

base::Result<LoadedStore> load_store_for_change(const Context& c) {
  stdfs::path file = BASE_TRY(::registry::configured::registries_file(c.config_dir));
  BASE_TRY(config::ensure_config_dir(file.parent_path()));
  auto lock = BASE_TRY(io::lock::Exclusive::acquire(file));
  RemoteStore store = BASE_TRY(RemoteStore::load(c.host.files(), file));
  // The lock moves into the result and is released when that object is destroyed, so the caller
  // has to keep it until after the save.
  return LoadedStore{std::move(store), std::move(file), std::move(lock)};
}

// Compares whole components: `a/../b` is refused, while `a..b` is an ordinary name and passes. An
// empty subpath passes too.
base::Status check_subpath(std::string_view subpath) {
  stdfs::path p{std::string(subpath)};
  bool climbs = false;
  for (const auto& part : p) climbs = climbs || part == "..";
  if (p.is_absolute() || climbs) {
    return base::fail(base::Error::format(
        "`{}` cannot be used as a subpath: it must name a directory inside the repository, relative and without `..`",
        subpath));
  }
  return {};
}

// Slashes have to go before the suffix, or `host:team/repo.git/` would keep its `.git`; as written
// it becomes `host:team/repo`. The result serves for comparison, while the clone and the list use
// the URL as typed.
std::string normalise_url(std::string_view url) {
  url = base::text::trim(url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  while (url.ends_with(".git")) url.remove_suffix(4);
  return std::string(url);
}

base::Status add(const Context& c, const args::RegistryAddArgs& a) {
  // The name becomes a directory of the cache and the subpath a directory read inside the
  // clone: both are settled before anything is read, cloned or written.
  BASE_TRY(::registry::remote::check_name(a.name));
  BASE_TRY(check_subpath(a.subpath));
  LoadedStore loaded = BASE_TRY(load_store_for_change(c));
  stdfs::path cache = BASE_TRY(registry_cache(c));
  stdfs::path dest = BASE_TRY(::registry::remote::checkout_dir(cache, a.name));

  // Built as data, so no text typed here can add or change a field of the list.
  RemoteRegistry entry;
  entry.name = a.name;
  entry.url = a.url;
  entry.subpath = a.subpath;
  entry.path = dest;
  // Changes the list in memory only. An entry the store refuses ends the command here, before any
  // clone is started.
  BASE_TRY(loaded.store.add(std::move(entry)));

  if (vacant(dest)) {
    c.host.out(fmt::format("cloning {} ...\n", a.url));
    int code = BASE_TRY(c.host.processes().run_streaming(::registry::remote::git_clone_argv(a.url, dest)));
    if (code != 0) {
      return base::fail(base::Error::format("`git clone` failed with status {}; registry not added", code));
    }
  } else {
    // Something is already there. It is reused only when its origin is the same repository in
    // normalised form, so a difference of a trailing `.git` alone is no reason to refuse.
    std::optional<std::string> origin = origin_of(c.host.processes(), dest);
    if (!origin || normalise_url(*origin) != normalise_url(a.url)) {
      return base::fail(base::Error::format(
          "{} already holds a clone of {}, not {}.\nDelete that directory or choose another registry name; corvanectl "
          "will not replace a checkout it did not make in this run.",
          dest.string(), origin ? std::string_view(*origin) : kNotACheckout, a.url));
    }
    c.host.out(fmt::format("reusing the clone already at {} \u2014 run `corvanectl registry update {}` to refresh it\n",
                           dest.string(), a.name));
  }

  BASE_TRY(loaded.store.save(c.host.files(), loaded.file));
  c.host.out(fmt::format("added `{0}`\n"
                         "note: recipes from `{0}` are never trusted. corvanectl will refuse any that carry\n"
                         "executable-content keys, exactly as it does for built-in recipes.\n",
                         a.name));
  return {};
}

base::Status list(const Context& c) {
  LoadedStore loaded = BASE_TRY(load_store(c));
  std::string out = row("NAME", "KIND", "SOURCE");
  // The built-in set is not an entry of the store, so its row is added here and appears even when
  // no remote is configured.
  out += row("corvane", "builtin", fmt::format("compiled into corvanectl {}", version::kVersion));
  // The list file may have been edited by hand: what it says is shown, never acted on.
  for (const auto& r : loaded.store.registries) out += row(logs::sanitize(r.name), "remote", logs::sanitize(r.url));
  if (loaded.store.registries.empty()) {
    out +=
        "\nNo remote registries configured. Recipes ship inside corvanectl, so a fresh\n"
        "install needs no network access at all.\n";
  } else {
    out +=
        "\nRemote registries supply recipe data only. They cannot cause a command to run:\n"
        "recipes carrying executable-content keys are refused wherever they come from.\n";
  }
  c.host.out(out);
  return {};
}

base::Status remove(const Context& c, const args::RegistryRemoveArgs& a) {
  LoadedStore loaded = BASE_TRY(load_store_for_change(c));
  // An unknown name fails before the save, so the file is not rewritten.
  if (!loaded.store.remove(a.name)) return base::fail(no_registry(a.name));
  BASE_TRY(loaded.store.save(c.host.files(), loaded.file));
  c.host.out(fmt::format("removed `{}`\n", a.name));
  stdfs::path cache = BASE_TRY(registry_cache(c));
  c.host.out(fmt::format("its clone is still on disk at {}; delete it yourself if you want the space back\n",
                         (cache / a.name).string()));
  return {};
}

base::Status update(const Context& c, const args::RegistryUpdateArgs& a) {
  LoadedStore loaded = BASE_TRY(load_store(c));
  stdfs::path cache = BASE_TRY(registry_cache(c));
  std::vector<RemoteRegistry> chosen;
  if (a.name) {
    // The search stops at the first entry with that name.
    for (const auto& r : loaded.store.registries) {
      if (r.name == *a.name) {
        chosen.push_back(r);
        break;
      }
    }
    if (chosen.empty()) return base::fail(no_registry(*a.name));
  } else {
    chosen = loaded.store.registries;
    if (chosen.empty()) {
      // Updating everything when there is nothing to update is a success, whereas a name that is
      // not found is an error.
      c.host.out("no remote registries configured; nothing to update\n");
      return {};
    }
  }

  // Registries are updated in list order and the first failure returns: those before it stay
  // updated, those after it are not touched.
  for (const auto& r : chosen) {
    // The update resets the checkout hard: an edited list must not aim it at other files.
    BASE_TRY(RemoteStore::guard_cache_path(cache, r.path));
    c.host.out(fmt::format("updating {} ... ", r.name));
    // The git commands for one clone run in sequence, and a non-zero status stops the remaining
    // ones. Their output is collected so that git's own error text can go into the message.
    for (const auto& argv : ::registry::remote::git_update_argv(r.path)) {
      ProcessOutput o = BASE_TRY(c.host.processes().run(argv));
      if (o.code != 0) {
        c.host.out("failed\n");
        return base::fail(base::Error::format("`{}` failed: {}", join(argv), base::text::trim(o.stderr)));
      }
    }
    c.host.out("done\n");
  }
  return {};
}

}  // namespace commands::registry
