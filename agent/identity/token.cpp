#include "agent/identity/token.hpp"

#include <system_error>

#include <fmt/format.h>

#include "agent/identity/private_file.hpp"
#include "base/text.hpp"
#include "core/io/fs.hpp"
#include "core/io/lock.hpp"
#include "core/secret.hpp"
#include "core/secretfile.hpp"

namespace token {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kTokenSize = 64;
// A hand-edited file may pad the token with white space; anything this long is not a token.
constexpr std::size_t kReadLimit = 64 * 1024;

base::Status store(const stdfs::path& path, std::string& fresh) {
  auto written = secretfile::write(path, fresh);
  if (!written) secret::wipe(fresh);
  return written;
}

base::Result<std::optional<std::string>> load(const stdfs::path& path) {
  auto read = identity::private_file::read(path, kReadLimit);
  if (!read) return base::fail(std::move(read).error().context(fmt::format("reading {}", path.string())));
  if (!read->has_value()) return std::optional<std::string>();
  std::string& bytes = (*read)->bytes;
  if (!base::text::is_valid_utf8(bytes)) {
    secret::wipe(bytes);
    return base::fail(
        base::Error("stream did not contain valid UTF-8").context(fmt::format("reading {}", path.string())));
  }
  std::string trimmed(base::text::trim(bytes));
  secret::wipe(bytes);
  auto refuse = [&](base::Error e) -> base::Result<std::optional<std::string>> {
    secret::wipe(trimmed);
    return base::fail(std::move(e));
  };
  if (auto open = secretfile::verify(path); !open) return refuse(std::move(open).error());
  if (trimmed.size() != kTokenSize) {
    return refuse(base::Error::format(
        "{} does not contain a well-formed token; delete it and run `corvanectl agent token --rotate`", path.string()));
  }
  // A string's move copies its bytes only where they are kept in place, as a 64-byte string's
  // never are; g++ 12 checks that copy at this length all the same and warns of one out of bounds.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
  return std::optional<std::string>(std::move(trimmed));
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
}

}  // namespace

base::Result<std::string> generate() {
  secret::Bytes<32> bytes;
  BASE_TRY_CTX(secret::fill_random(bytes.span()), "reading from the system CSPRNG");
  return base::text::hex_lower(bytes.data);
}

base::Result<std::string> load_or_create(const stdfs::path& dir) {
  stdfs::path path = dir / kTokenFile;
  if (auto found = BASE_TRY(load(path))) return std::move(*found);
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return base::fail(io::fs::os_error(ec).context(fmt::format("creating {}", dir.string())));
  // An agent starting while `agent token` runs for the first time must end up with the
  // token the user is shown, not one minted a moment later and renamed over it.
  return io::lock::with_exclusive(path, [&]() -> base::Result<std::string> {
    if (auto found = BASE_TRY(load(path))) return std::move(*found);
    std::string fresh = BASE_TRY(generate());
    BASE_TRY(store(path, fresh));
    return fresh;
  });
}

base::Result<std::string> rotate(const stdfs::path& dir) {
  std::string fresh = BASE_TRY(generate());
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) {
    secret::wipe(fresh);
    return base::fail(io::fs::os_error(ec));
  }
  BASE_TRY(store(dir / kTokenFile, fresh));
  return fresh;
}

bool matches(std::string_view expected, std::string_view offered) { return secret::equal(expected, offered); }

}  // namespace token
