#pragma once
// Identifiers of benchmark jobs, the states of a job, the check of a submission's
// parameters, and the reasons a benchmark node refuses a request with their sentences.
// The JSON forms of these live with the codec (protocol/json/bench.hpp);
// the requests, replies and job summaries that carry them are in protocol/msg/bench_msg.hpp.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/result.hpp"
#include "base/variant_record.hpp"

namespace msg::bench {

// Why a text is not a bench identifier. The texts are fragments that callers put after
// their own context.
struct BenchIdError {
  enum class Kind {
    Empty,
    Length,      // `length` bytes, more than `max`
    Charset,     // `ch` is the first refused character
    NotASha,
    FlagShaped,  // starts with '-', so it would read as a command-line option
    DotsOnly,    // "." or "..": gates and keys become path components of job directories
  };
  Kind kind;
  std::size_t length = 0;
  std::size_t max = 0;
  char32_t ch = 0;
  friend bool operator==(const BenchIdError&, const BenchIdError&) = default;
};
std::string to_string(const BenchIdError& e);
base::Error to_error(const BenchIdError& e);
// "Empty", "Length(70, 64)", "Charset('x')", "NotASha", "FlagShaped", "DotsOnly".
std::string debug(const BenchIdError& e);

inline constexpr std::size_t kMaxIdLen = 64;

// An engine commit: exactly 40 lower-case hex digits.
class Sha {
 public:
  static base::Result<Sha, BenchIdError> parse(std::string_view text);
  const std::string& str() const { return text_; }
  const std::string& to_string() const { return text_; }
  // The first 10 digits, for tables and messages. (`short` itself is a keyword here.)
  std::string short_form() const { return text_.substr(0, 10); }
  friend bool operator==(const Sha&, const Sha&) = default;
  friend auto operator<=>(const Sha&, const Sha&) = default;

 private:
  explicit Sha(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A job on one node: 1 to 64 ASCII letters, digits and '-', not starting with '-'.
class JobId {
 public:
  static base::Result<JobId, BenchIdError> parse(std::string_view text);
  const std::string& str() const { return text_; }
  const std::string& to_string() const { return text_; }
  friend bool operator==(const JobId&, const JobId&) = default;
  friend auto operator<=>(const JobId&, const JobId&) = default;

 private:
  explicit JobId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A benchmark gate: as JobId, and also '.' and '_'; never "." or "..".
class GateId {
 public:
  static base::Result<GateId, BenchIdError> parse(std::string_view text);
  const std::string& str() const { return text_; }
  const std::string& to_string() const { return text_; }
  friend bool operator==(const GateId&, const GateId&) = default;
  friend auto operator<=>(const GateId&, const GateId&) = default;

 private:
  explicit GateId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A client's idempotency key for a submission: the rule of GateId.
class JobKey {
 public:
  static base::Result<JobKey, BenchIdError> parse(std::string_view text);
  const std::string& str() const { return text_; }
  const std::string& to_string() const { return text_; }
  friend bool operator==(const JobKey&, const JobKey&) = default;
  friend auto operator<=>(const JobKey&, const JobKey&) = default;

 private:
  explicit JobKey(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// "Sha(\"…\")", "JobId(\"…\")", …
std::string debug(const Sha& v);
std::string debug(const JobId& v);
std::string debug(const GateId& v);
std::string debug(const JobKey& v);

// The step a job is in, in the order a job goes through them; `Done` is final. On the wire
// a state is its lower-case name; people see the capitalised one.
enum class JobState { Queued, Preparing, Building, Running, Collecting, Done };
// "queued", … "done": the JSON string and the STATE column of job tables.
std::string_view json_name(JobState s);
// "Queued", … "Done": the name in messages, outcome lines and debug forms.
std::string_view display_name(JobState s);

inline constexpr std::size_t kMaxParams = 32;
inline constexpr std::size_t kMaxParamValueLen = 256;

// The first problem of a submission's parameters, keys visited in byte order; nothing
// when they are acceptable.
std::optional<std::string> check_params(const std::map<std::string, std::string>& params);

// Why a benchmark node refused a request, in declaration order.
struct BenchRefusal {
  struct NotGranted {
    std::string command;
    friend bool operator==(const NotGranted&, const NotGranted&) = default;
  };
  struct NotConfigured {
    std::string what, fix;
    friend bool operator==(const NotConfigured&, const NotConfigured&) = default;
  };
  struct Busy {
    std::string what;
    std::uint32_t retry_after_s = 0;
    friend bool operator==(const Busy&, const Busy&) = default;
  };
  struct MemoryPressure {
    double available_frac = 0, required_frac = 0;
    friend bool operator==(const MemoryPressure&, const MemoryPressure&) = default;
  };
  struct DiskLow {
    std::uint64_t free_bytes = 0, required_bytes = 0;
    friend bool operator==(const DiskLow&, const DiskLow&) = default;
  };
  struct QueueFull {
    std::uint32_t depth = 0, retry_after_s = 0;
    friend bool operator==(const QueueFull&, const QueueFull&) = default;
  };
  struct KeyConflict {
    JobId job;
    friend bool operator==(const KeyConflict&, const KeyConflict&) = default;
  };
  struct ShaNotAllowed {
    std::string reason;
    friend bool operator==(const ShaNotAllowed&, const ShaNotAllowed&) = default;
  };
  struct UnknownGate {
    std::string gate;
    std::vector<std::string> known;
    friend bool operator==(const UnknownGate&, const UnknownGate&) = default;
  };
  struct BadParams {
    std::vector<std::string> errors;
    friend bool operator==(const BadParams&, const BadParams&) = default;
  };
  struct UnknownJob {
    JobId job;
    friend bool operator==(const UnknownJob&, const UnknownJob&) = default;
  };
  struct NoSuchArtifact {
    std::string name;
    friend bool operator==(const NoSuchArtifact&, const NoSuchArtifact&) = default;
  };
  struct RateLimited {
    std::uint32_t retry_after_s = 0;
    friend bool operator==(const RateLimited&, const RateLimited&) = default;
  };
  struct Unsupported {
    std::uint32_t version_max = 0;
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  using Variant = std::variant<NotGranted, NotConfigured, Busy, MemoryPressure, DiskLow, QueueFull,
                               KeyConflict, ShaNotAllowed, UnknownGate, BadParams, UnknownJob,
                               NoSuchArtifact, RateLimited, Unsupported>;
  Variant value;
  BenchRefusal() = default;
  BASE_VARIANT_RECORD_APART(BenchRefusal, value);
};
// The one sentence shown to people: no full stop, no line break.
std::string to_string(const BenchRefusal& r);

}  // namespace msg::bench

// "{}" shows the text of an identifier and the sentence of an error or refusal.
#define MSG_BENCH_DISPLAY(T, EXPR)                                            \
  template <>                                                                 \
  struct fmt::formatter<msg::bench::T> : fmt::formatter<std::string_view> {   \
    template <class Ctx>                                                      \
    auto format(const msg::bench::T& v, Ctx& ctx) const {                     \
      return fmt::formatter<std::string_view>::format(EXPR, ctx);             \
    }                                                                         \
  };
MSG_BENCH_DISPLAY(Sha, v.str())
MSG_BENCH_DISPLAY(JobId, v.str())
MSG_BENCH_DISPLAY(GateId, v.str())
MSG_BENCH_DISPLAY(JobKey, v.str())
MSG_BENCH_DISPLAY(BenchIdError, msg::bench::to_string(v))
MSG_BENCH_DISPLAY(BenchRefusal, msg::bench::to_string(v))
MSG_BENCH_DISPLAY(JobState, msg::bench::display_name(v))
#undef MSG_BENCH_DISPLAY
