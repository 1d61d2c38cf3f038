#include "agent/daemon/credentials.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium/utils.h>

#include "base/text.hpp"
#include "core/io/fs.hpp"
#include "core/secretfile.hpp"

namespace agent::daemon {

namespace stdfs = std::filesystem;

namespace {

base::Status entropy(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return base::fail(io::fs::os_error(errno).context("reading the system's entropy source"));
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

// The file's bytes; nothing when it does not exist. Any other failure is an error, never a
// reason to make a new secret.
base::Result<std::optional<std::string>> read_secret(const stdfs::path& path) {
  std::error_code ec;
  auto st = stdfs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return base::fail(io::fs::os_error(ec).context(fmt::format("reading {}", path.string())));
  if (!stdfs::exists(st)) return std::optional<std::string>();
  BASE_TRY(secretfile::verify(path));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(io::fs::os_error(errno).context(fmt::format("reading {}", path.string())));
  std::string bytes;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      sodium_memzero(bytes.data(), bytes.size());
      return base::fail(io::fs::os_error(err).context(fmt::format("reading {}", path.string())));
    }
    if (n == 0) break;
    // A secret file is small; a large one is not ours.
    if (bytes.size() + static_cast<std::size_t>(n) > 4096) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  sodium_memzero(buf, sizeof buf);
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

std::string hex(const std::uint8_t* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

}  // namespace

base::Result<fleet::NodeId> InterimCredentials::identity(const stdfs::path& dir) {
  stdfs::path path = dir / "agent.key";
  std::array<std::uint8_t, 32> seed{};
  auto existing = BASE_TRY(read_secret(path));
  if (existing) {
    if (existing->size() != seed.size())
      return base::fail(base::Error::format("{} holds {} bytes, not a 32-byte key", path.string(), existing->size()));
    std::copy(existing->begin(), existing->end(), seed.begin());
    sodium_memzero(existing->data(), existing->size());
  } else {
    BASE_TRY(entropy(seed.data(), seed.size()));
    auto written = secretfile::write(path, std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
    if (!written) return base::fail(std::move(written).error().context(fmt::format("creating {}", path.string())));
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
  sodium_memzero(seed.data(), seed.size());
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    return base::fail(base::Error::format("{} does not hold a usable Ed25519 key", path.string()));
  fleet::NodeId::Bytes digest{};
  SHA256(pub.data(), pub.size(), digest.data());
  return fleet::NodeId::from_bytes(digest);
}

base::Result<std::string> InterimCredentials::token(const stdfs::path& dir) {
  stdfs::path path = dir / "browser.token";
  auto existing = BASE_TRY(read_secret(path));
  if (existing) {
    std::string token(base::text::trim(*existing));
    sodium_memzero(existing->data(), existing->size());
    bool well_formed = token.size() == 64 && std::all_of(token.begin(), token.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                       });
    if (!well_formed)
      return base::fail(base::Error::format(
          "{} does not contain a well-formed token; delete it and run `corvanectl agent token --rotate`",
          path.string()));
    return token;
  }
  std::array<std::uint8_t, 32> raw{};
  BASE_TRY(entropy(raw.data(), raw.size()));
  std::string token = hex(raw.data(), raw.size());
  sodium_memzero(raw.data(), raw.size());
  auto written = secretfile::write(path, token);
  if (!written) return base::fail(std::move(written).error().context(fmt::format("creating {}", path.string())));
  return token;
}

}  // namespace agent::daemon
