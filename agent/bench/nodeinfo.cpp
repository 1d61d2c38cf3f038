/*
 * Gathers what a bench node tells its peers about itself: GPU, load, signing key, heat,
 * repository, finished builds and limits. node_info asks each source in turn and fills one
 * BenchNodeInfo, while disabled gives a short form that does not look at the machine. The helpers
 * answer with an empty value when their source cannot be read, so one missing piece leaves its
 * fields unset and the rest is still reported. The host's running job and queue are asked at
 * separate moments, so the result is not a single snapshot.
 */
#include "agent/bench/nodeinfo.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>

#include "agent/bench/ports_std.hpp"
#include "base/text.hpp"
#include "core/io/bytes.hpp"
#include "core/telemetry/nvidia.hpp"
#include "core/version.hpp"
#include "protocol/json/codec.hpp"

namespace bench::nodeinfo {

namespace {

namespace stdfs = std::filesystem;
using fleet::node::Metric;
using fleet::node::NodeDescriptor;
using msg::bench_node::GpuInfo;
using msg::bench_node::RepoInfo;

// Takes the first entry marked local. Without a listing or such an entry the result is empty, and
// node_info then goes without the alerts and vitals and uses the name \"unknown\".
std::optional<NodeDescriptor> own_entry(const Sources& sources) {
  if (!sources.listing) return std::nullopt;
  for (auto& n : sources.listing())
    if (n.is_local) return std::move(n);
  return std::nullopt;
}

// Needs the identity query to succeed, or no GPU is reported at all. The CUDA version takes a
// second run without arguments, whose banner is parsed, and a failure there loses only that field.
// Clocks, temperature and memory are not queried here but copied from the node's own listing
// entry, so without one a GPU still shows its name, driver and count.
std::optional<GpuInfo> gpu_of(io::process::ProcessRunner& runner, const std::optional<NodeDescriptor>& own) {
  auto identity_text =
      telemetry::nvidia::run(runner, {"--query-gpu=name,driver_version,count", "--format=csv,noheader"});
  if (!identity_text) return std::nullopt;
  auto id = telemetry::nvidia::parse_identity(*identity_text);
  if (!id) return std::nullopt;
  GpuInfo g;
  g.name = id->name;
  g.driver_version = id->driver_version;
  g.count = id->count;
  if (auto banner = telemetry::nvidia::run(runner, {}))
    g.cuda_version = telemetry::nvidia::parse_cuda_version(*banner).value_or("");
  if (own && own->vitals) {
    const auto& v = *own->vitals;
    g.sm_clock_mhz = v.sm_clock_mhz;
    g.sm_clock_healthy_mhz = v.sm_clock_healthy_mhz;
    g.temperature_c = v.temperature_c;
    g.memory_total_bytes = v.memory_total_bytes;
    g.memory_used_frac = v.memory_used_frac;
  }
  g.memory_is_unified = true;
  return g;
}

// Git writes FETCH_HEAD when it fetches, so the file's modification time stands for the last
// fetch. The result is empty when the file cannot be examined, as in a clone that has never
// fetched. A negative time is refused because the cast to unsigned would turn -1 into the largest
// 64-bit value.
std::optional<std::uint64_t> fetched_at_s(const stdfs::path& repo) {
  struct stat st {};
  if (::stat((repo / ".git" / "FETCH_HEAD").c_str(), &st) != 0 || st.st_mtime < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtime);
}

RepoInfo repo_of(const config::BenchConfig& cfg, const io::env::Environment& env) {
  RepoInfo r;
  r.path = cfg.corvane_repo.string();
  r.remote_name = cfg.allowed_remote;
  ports_std::StdPorts ports(cfg, env);
  // Without any user-info part: a credential kept in the remote's URL is never sent to peers.
  r.remote_url = ports.remote_url().value_or("");
  // head_sha is set only when git answers and its text parses as a commit hash; otherwise the
  // field is left as it was.
  if (auto head = ports.git_text({"rev-parse", "HEAD"}))
    if (auto sha = msg::bench::Sha::parse(*head)) r.head_sha = std::move(*sha);
  r.fetched_at_s = fetched_at_s(cfg.corvane_repo);
  return r;
}

// The key file's bytes (DER is binary, so not read as text); a file larger than any key
// document is not read at all.
std::optional<std::vector<unsigned char>> read_key(const stdfs::path& path) {
  constexpr std::size_t kMaxKeyFile = 4096;
  auto read = io::bytes::read_file(path, kMaxKeyFile);
  if (!read) return std::nullopt;
  std::vector<unsigned char> bytes(read->begin(), read->end());
  // The bytes now exist twice, so the buffer they were read into is wiped here; wiping the
  // returned copy is left to the caller.
  OPENSSL_cleanse(read->data(), read->size());
  return bytes;
}

}  // namespace

// Decodes a PKCS#8 private key and gives back only public values. The 32-byte public key becomes
// 64 hex digits, and the fingerprint is the first 8 bytes of its SHA-256, so 16 hex digits. Input
// that does not decode, or a key of another type than Ed25519, gives nothing.
std::optional<Signer> signer_of(std::span<const unsigned char> der) {
  // d2i moves the pointer it is given past the bytes it has parsed, so it gets a local one.
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())), &PKCS8_PRIV_KEY_INFO_free);
  if (!info) return std::nullopt;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKCS82PKEY(info.get()), &EVP_PKEY_free);
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return std::nullopt;
  std::array<unsigned char, 32> pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) return std::nullopt;
  std::array<unsigned char, 32> digest{};
  unsigned dlen = 0;
  if (EVP_Digest(pub.data(), pub.size(), digest.data(), &dlen, EVP_sha256(), nullptr) != 1) return std::nullopt;
  return Signer{base::text::hex_lower(std::span<const std::uint8_t>(digest.data(), 8)),
                base::text::hex_lower(std::span<const std::uint8_t>(pub.data(), pub.size()))};
}

// Looks in each entry of the build directory for a provenance.json and skips entries where it is
// missing or does not parse.
std::vector<BuiltSha> built_shas(io::fs::FileSystem& files, const stdfs::path& build_dir) {
  std::vector<BuiltSha> out;
  std::error_code ec;
  // The error_code forms keep a missing directory from throwing: the loop does not start and the
  // list is empty. An error while advancing ends the scan with the entries found so far.
  for (stdfs::directory_iterator it(build_dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto text = files.read_to_string(it->path() / "provenance.json");
    if (!text) continue;
    auto p = json::from_text<ports_std::Provenance>(*text);
    if (!p) continue;
    out.push_back(BuiltSha{std::move(p->sha), std::move(p->binary_sha256), p->built_at_s, p->bytes});
  }
  // Directory order is unspecified, so the list is sorted newest first: build times 100, 300, 200
  // come out as 300, 200, 100. Equal times keep the order in which they were found.
  std::stable_sort(out.begin(), out.end(),
                   [](const BuiltSha& a, const BuiltSha& b) { return a.built_at_s > b.built_at_s; });
  return out;
}

BenchNodeInfo disabled(const fleet::NodeId& node, const fleet::DisplayName& name, std::string reason) {
  BenchNodeInfo info{node, name};
  info.agent_version = std::string(version::kVersion);
  info.peer_version_max = kPeerVersionMax;
  info.bench_enabled = false;
  info.disabled_reason = std::move(reason);
  return info;
}

// sources.machine must be set, since it is dereferenced without a check; the listing may be
// absent.
BenchNodeInfo node_info(const host::BenchHost& host, const Sources& sources) {
  const auto& cfg = host.config();
  io::context::HostContext& machine = *sources.machine;
  auto own = own_entry(sources);
  BenchNodeInfo info{host.node(), own ? own->name : fleet::DisplayName("unknown")};
  if (own) info.alerts = own->alerts;

  info.gpu = gpu_of(machine.processes(), own);

  std::optional<std::string> running;
  if (auto id = host.running()) running = id->str();
  // This one probe feeds both the busy verdict and the free disk and memory figures further down,
  // so the reasons and the numbers agree with each other.
  auto probe = exclusive::probe(machine, cfg.cache_dir, running, cfg.corvane_home, sources.exclusive);
  auto busy = exclusive::judge(probe, cfg.min_free_disk_bytes, cfg.min_free_fraction);

  if (auto key = read_key(cfg.corvane_home / "identity" / "ed25519.pk8")) {
    if (auto signer = signer_of(*key)) {
      info.signer_fp = std::move(signer->fp);
      info.signer_pubkey_hex = std::move(signer->pubkey_hex);
    }
    // Stands outside the inner condition so that the key's bytes are wiped even when no signer
    // could be made from them.
    OPENSSL_cleanse(key->data(), key->size());
  }

  // Read again: a job may have started or ended since the probe.
  if (auto id = host.running())
    if (auto r = host.store().load(*id)) info.running_job = r->summary();

  info.thermal = thermal::collect(machine, sources.thermal);
  info.hardware_class = cfg.hardware;
  info.corvane_repo = repo_of(cfg, machine.env());
  info.corvane_home = cfg.corvane_home.string();
  // Judged by the index file's presence alone; its content is not read.
  info.recipes_synced = machine.files().exists(cfg.corvane_home / "corvane-recipes" / "index.json");
  info.built_shas = built_shas(machine.files(), cfg.cache_dir / "build");

  if (!busy.empty()) {
    std::string reason;
    // The separator goes before every reason but the first, so reasons a and b give `a; b`.
    for (const auto& b : busy) reason += (reason.empty() ? "" : "; ") + exclusive::to_string(b);
    info.busy = true;
    info.busy_reason = std::move(reason);
  }
  // The size is capped before the cast, as 2^32 entries would otherwise wrap to 0. If the queue
  // cannot be read, the field keeps its default.
  if (auto q = host.queued()) info.queued = static_cast<std::uint32_t>(std::min<std::size_t>(q->size(), UINT32_MAX));

  info.queue_depth = cfg.queue_depth;
  info.max_run_s = cfg.max_run_s;
  info.min_free_disk_bytes = cfg.min_free_disk_bytes;
  info.min_free_fraction = cfg.min_free_fraction;
  // An unknown amount of free disk is sent as an empty Metric, which keeps it apart from a disk
  // with 0 bytes free.
  info.disk_free_bytes = probe.disk_free ? Metric::from(static_cast<double>(*probe.disk_free)) : Metric{};
  info.host_free_fraction = Metric::from(probe.free_fraction);
  info.agent_version = std::string(version::kVersion);
  info.peer_version_max = kPeerVersionMax;
  info.bench_enabled = true;
  return info;
}

}  // namespace bench::nodeinfo
