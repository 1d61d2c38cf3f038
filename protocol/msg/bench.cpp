/*
 * Checks the identifiers and parameters of bench jobs and turns errors and refusals into readable
 * text. Each parse function runs its check before it builds the value, so an object obtained from
 * parse has passed its rule; the rules share check_id and differ in the allowed characters and in
 * the extra test for dots. Errors travel as a kind with a few numbers and become words only in
 * to_string, or in debug for the form that shows the kind's name. Refusals are a variant, worded
 * by a visitor with one overload per alternative.
 */
#include "protocol/msg/bench.hpp"

#include "base/floats.hpp"
#include "base/text.hpp"

namespace msg::bench {

namespace {

using Kind = BenchIdError::Kind;

// Spelled out as ranges so that the result does not depend on the locale and letters outside ASCII
// are refused.
bool ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool job_char(char32_t c) { return ascii_alnum(c) || c == '-'; }
bool gate_char(char32_t c) { return job_char(c) || c == '.' || c == '_'; }

// The shared rule of job ids, gate ids, job keys and parameter keys; the first failing
// check decides.
base::Result<void, BenchIdError> check_id(std::string_view text, bool (*allowed)(char32_t)) {
  // The order of the checks fixes which error is reported: an overlong text that also starts with
  // - is reported as Length. It also bounds the scan below to kMaxIdLen bytes.
  if (text.empty()) return base::fail(BenchIdError{Kind::Empty});
  // Counts bytes, not characters; a text of exactly kMaxIdLen bytes passes.
  if (text.size() > kMaxIdLen) return base::fail(BenchIdError{Kind::Length, text.size(), kMaxIdLen});
  // The dash is an allowed character, so only this test keeps it out of first place, where a
  // command line would take it for an option.
  if (text.front() == '-') return base::fail(BenchIdError{Kind::FlagShaped});
  // Goes by decoded code point rather than by byte, so that the error can show the whole offending
  // character. For "a b" it stops at the space and reports that.
  for (std::string_view rest = text; !rest.empty();) {
    base::text::Decoded d = base::text::decode_next(rest);
    if (!allowed(d.cp)) return base::fail(BenchIdError{Kind::Charset, 0, 0, d.cp});
    rest.remove_prefix(d.len);
  }
  return {};
}

// Gate ids and job keys name directories of a job; a dot-only name would climb out.
base::Result<void, BenchIdError> check_gate_rule(std::string_view text) {
  BASE_TRY(check_id(text, gate_char));
  // Both pass the character check, since gate_char allows dots. Longer runs such as ... are
  // ordinary names and pass. Job ids need no such test because job_char has no dot.
  if (text == "." || text == "..") return base::fail(BenchIdError{Kind::DotsOnly});
  return {};
}

// Gives the type's name with the debug form of its text in parentheses; works for any type whose
// str() suits append_debug_str.
template <class T>
std::string debug_wrapped(std::string_view name, const T& v) {
  std::string out(name);
  out += '(';
  base::text::append_debug_str(out, v.str());
  out += ')';
  return out;
}

// The separator goes in front of every item but the first, so an empty list gives an empty text
// and a single item stands alone.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

constexpr std::uint64_t kMiB = 1u << 20;

}  // namespace

std::string to_string(const BenchIdError& e) {
  switch (e.kind) {
    case Kind::Empty: return "empty";
    case Kind::Length: return fmt::format("{} bytes, more than {}", e.length, e.max);
    case Kind::Charset: return fmt::format("character {} is not allowed", base::text::debug_char(e.ch));
    case Kind::NotASha: return "must be exactly 40 lowercase hex digits";
    case Kind::FlagShaped: return "must not start with `-`";
    case Kind::DotsOnly: return "must not be `.` or `..`";
  }
  // Reached only if the kind holds a value outside the enumeration; the switch has no default.
  return {};
}

base::Error to_error(const BenchIdError& e) { return base::Error(to_string(e)); }

// Any departure, be it length, an uppercase digit or another character, gives the same NotASha
// without details. 40 digits with one A among them are refused, not lowered.
base::Result<Sha, BenchIdError> Sha::parse(std::string_view text) {
  bool ok = text.size() == 40;
  for (char c : text) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ok) return base::fail(BenchIdError{Kind::NotASha});
  return Sha(std::string(text));
}

base::Result<JobId, BenchIdError> JobId::parse(std::string_view text) {
  BASE_TRY(check_id(text, job_char));
  return JobId(std::string(text));
}

base::Result<GateId, BenchIdError> GateId::parse(std::string_view text) {
  BASE_TRY(check_gate_rule(text));
  return GateId(std::string(text));
}

base::Result<JobKey, BenchIdError> JobKey::parse(std::string_view text) {
  BASE_TRY(check_gate_rule(text));
  return JobKey(std::string(text));
}

std::string debug(const BenchIdError& e) {
  using K = BenchIdError::Kind;
  switch (e.kind) {
    case K::Empty: return "Empty";
    case K::Length: return fmt::format("Length({}, {})", e.length, e.max);
    case K::Charset: {
      std::string out = "Charset(";
      base::text::append_debug_char(out, e.ch);
      return out + ')';
    }
    case K::NotASha: return "NotASha";
    case K::FlagShaped: return "FlagShaped";
    case K::DotsOnly: return "DotsOnly";
  }
  return {};
}

std::string debug(const Sha& v) { return debug_wrapped("Sha", v); }
std::string debug(const JobId& v) { return debug_wrapped("JobId", v); }
std::string debug(const GateId& v) { return debug_wrapped("GateId", v); }
std::string debug(const JobKey& v) { return debug_wrapped("JobKey", v); }

namespace {
// Indexed by the numeric value of the state, so both tables must follow the order of JobState and
// grow with it. The index is not checked.
constexpr std::string_view kStateJson[] = {"queued", "preparing", "building", "running", "collecting", "done"};
constexpr std::string_view kStateDisplay[] = {"Queued", "Preparing", "Building", "Running", "Collecting", "Done"};
}  // namespace

std::string_view json_name(JobState s) { return kStateJson[static_cast<std::size_t>(s)]; }
std::string_view display_name(JobState s) { return kStateDisplay[static_cast<std::size_t>(s)]; }

// Empty when all is well, otherwise the text of the first failure. The map is walked in ascending
// key order, so with several bad entries the lowest key is the one reported.
std::optional<std::string> check_params(const std::map<std::string, std::string>& params) {
  if (params.size() > kMaxParams) return fmt::format("{} params, more than {}", params.size(), kMaxParams);
  for (const auto& [key, value] : params) {
    // Keys are not paths, so the plain identifier rule applies to them (dots allowed).
    if (auto r = check_id(key, gate_char); !r)
      return fmt::format("param key {}: {}", base::text::debug_str(key), to_string(r.error()));
    // The key has passed its check by now, so it goes into the message as it is; the failing key
    // above is shown in debug form because it may hold anything.
    if (value.size() > kMaxParamValueLen)
      return fmt::format("param {}: value is {} bytes, more than {}", key, value.size(), kMaxParamValueLen);
    bool control = false;
    // The flag stays set once a control character is seen. An empty value has none and passes.
    base::text::for_each_char(value, [&](char32_t c) { control = control || base::text::is_control(c); });
    if (control) return fmt::format("param {}: value contains a control character", key);
  }
  return std::nullopt;
}

std::string to_string(const BenchRefusal& r) {
  using R = BenchRefusal;
  // std::visit needs an overload for every alternative, so a refusal added to the variant without
  // one here does not compile.
  struct Visitor {
    std::string operator()(const R::NotGranted& v) const {
      return fmt::format("this machine is paired but not granted bench here; on the node run: {}", v.command);
    }
    std::string operator()(const R::NotConfigured& v) const {
      return fmt::format("bench is not configured ({}); {}", v.what, v.fix);
    }
    std::string operator()(const R::Busy& v) const {
      return fmt::format("the box is busy ({}); retry after {} s", v.what, v.retry_after_s);
    }
    std::string operator()(const R::MemoryPressure& v) const {
      // Fractions become whole percentages: 0.25 is shown as 25.
      return fmt::format("only {} % of host memory is available; a gate needs {} %",
                         base::floats::fixed(v.available_frac * 100, 0),
                         base::floats::fixed(v.required_frac * 100, 0));
    }
    std::string operator()(const R::DiskLow& v) const {
      // Integer division rounds down: 1572864 bytes, one and a half MiB, are shown as 1.
      return fmt::format("{} MiB free on the bench cache, {} MiB required", v.free_bytes / kMiB,
                         v.required_bytes / kMiB);
    }
    std::string operator()(const R::QueueFull& v) const {
      return fmt::format("the queue holds {} job(s); retry after {} s", v.depth, v.retry_after_s);
    }
    std::string operator()(const R::KeyConflict& v) const {
      return fmt::format("job key already names {} with a different sha/gate/params; pick a new key",
                         v.job.str());
    }
    std::string operator()(const R::ShaNotAllowed& v) const { return fmt::format("commit refused: {}", v.reason); }
    std::string operator()(const R::UnknownGate& v) const {
      return fmt::format("unknown gate {}; this build knows: {}", v.gate, join(v.known, ", "));
    }
    std::string operator()(const R::BadParams& v) const { return fmt::format("bad params: {}", join(v.errors, "; ")); }
    std::string operator()(const R::UnknownJob& v) const { return fmt::format("no such job {}", v.job.str()); }
    std::string operator()(const R::NoSuchArtifact& v) const { return fmt::format("no such artifact {}", v.name); }
    std::string operator()(const R::RateLimited& v) const {
      return fmt::format("rate limited; retry after {} s", v.retry_after_s);
    }
    std::string operator()(const R::Unsupported& v) const {
      return fmt::format("the node speaks peer protocol {}, and bench needs 3; upgrade it", v.version_max);
    }
  };
  return std::visit(Visitor{}, r.value);
}

BASE_VARIANT_RECORD_HERE(BenchRefusal, value);

}  // namespace msg::bench
