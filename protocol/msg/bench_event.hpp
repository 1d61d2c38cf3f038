#pragma once
// What happens to a benchmark job, as events: each names its job, its number in the job's
// journal and its time, and holds a kind whose tag ("kind") and fields stand in the event's
// own object; the kind `done` carries the job's outcome the same way (tag "outcome").
// Also how a job ended (`Outcome`), what its run concluded (`Verdict`) and the files it
// left (`ArtifactMeta`), with the one-line texts the bench commands show for them.

#include <concepts>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/variant_record.hpp"
#include "protocol/fleet.hpp"
#include "protocol/json/bench.hpp"
#include "protocol/json/compiled.hpp"
#include "protocol/json/describe.hpp"
#include "protocol/json/error.hpp"
#include "protocol/json/ids.hpp"
#include "protocol/json/value.hpp"
#include "protocol/json/writer.hpp"
#include "protocol/msg/bench.hpp"

namespace msg::bench_event {

using msg::bench::JobId;
using msg::bench::JobState;
using msg::bench::Sha;

enum class VerdictKind { Pass, Fail, Info };

struct Verdict {
  VerdictKind kind = VerdictKind::Info;
  std::string text;

  void serialize(json::Writer& w) const;
  static base::Result<Verdict, json::Error> deserialize(const json::Value& v);
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

enum class ArtifactKind { Record, Signature, RunLog, Extra };

struct ArtifactMeta {
  std::string name;           // what artifact_chunk requests name
  std::string relative_path;  // not checked here: the fetching side refuses unsafe paths
  std::uint64_t bytes = 0;
  std::string sha256;         // lower-case hex; compared as text by the fetching side
  ArtifactKind kind = ArtifactKind::Extra;

  void serialize(json::Writer& w) const;
  static base::Result<ArtifactMeta, json::Error> deserialize(const json::Value& v);
  friend bool operator==(const ArtifactMeta&, const ArtifactMeta&) = default;
};

struct Outcome {
  struct Completed {
    std::int32_t exit_code = 0;
    std::optional<Verdict> verdict;
    std::optional<std::string> record;     // relative path of the gate record
    std::optional<std::string> signature;  // relative path of its signature
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct Failed {
    JobState stage = JobState::Queued;
    std::string reason;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct TimedOut {
    JobState stage = JobState::Queued;
    std::uint64_t after_s = 0;
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
  };
  struct Cancelled {
    ::fleet::NodeId by;
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct Orphaned {
    std::string reason;
    friend bool operator==(const Orphaned&, const Orphaned&) = default;
  };
  // The order is binding: a tag given as a number is the position here.
  std::variant<Completed, Failed, TimedOut, Cancelled, Orphaned> v;

  void serialize(json::Writer& w) const;
  // From a parsed value: the `outcome` of a job summary, where the tag may be a position.
  static base::Result<Outcome, json::Error> deserialize(const json::Value& v);
  // From the text of a stored job record's member: the tag only by name; errors have positions.
  static base::Result<Outcome, json::Error> from_text(std::string_view text);
  // Appends the debug form: `Completed { exit_code: 0, verdict: None, … }`.
  void fmt(std::string& out) const;
  BASE_VARIANT_RECORD_APART(Outcome, v);
};

// The one pass rule of every bench view: the run completed with a verdict of kind pass and
// an exit code that is 0 or unknown (-1, a child found again after a restart). A death by
// a signal is recorded as 128 + the signal, as a shell reports it, so it never passes.
bool passed(const Outcome& o);

enum class LogStream { Build, Run };

struct EventKind {
  struct Queued {
    std::uint32_t position = 0;  // 1 + the jobs already waiting
    friend bool operator==(const Queued&, const Queued&) = default;
  };
  struct Preparing {
    Sha sha;
    bool fetched = false;
    friend bool operator==(const Preparing&, const Preparing&) = default;
  };
  struct Build {
    bool cached = false;
    std::string reason;
    friend bool operator==(const Build&, const Build&) = default;
  };
  struct Built {
    std::string binary_sha256;
    bool cached = false;
    std::uint64_t secs = 0;
    friend bool operator==(const Built&, const Built&) = default;
  };
  struct Running {
    std::uint32_t pid = 0;
    std::vector<std::string> argv;
    friend bool operator==(const Running&, const Running&) = default;
  };
  struct Progress {
    std::string phase;
    std::string detail;
    friend bool operator==(const Progress&, const Progress&) = default;
  };
  struct Log {
    LogStream stream = LogStream::Run;
    std::vector<std::string> lines;
    friend bool operator==(const Log&, const Log&) = default;
  };
  struct LogTruncated {
    std::uint64_t dropped_bytes = 0;
    friend bool operator==(const LogTruncated&, const LogTruncated&) = default;
  };
  struct VerdictLine {
    Verdict verdict;
    friend bool operator==(const VerdictLine&, const VerdictLine&) = default;
  };
  struct Artifact {
    ArtifactMeta meta;
    friend bool operator==(const Artifact&, const Artifact&) = default;
  };
  struct Done {
    Outcome outcome;  // its tag and fields stand in the event's object
    friend bool operator==(const Done&, const Done&) = default;
  };
  // Live only: never journaled.
  struct Heartbeat {
    JobState state = JobState::Queued;
    std::uint64_t seq_high = 0;
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
  };
  // The order is binding: a tag given as a number is the position here.
  std::variant<Queued, Preparing, Build, Built, Running, Progress, Log, LogTruncated, VerdictLine, Artifact, Done,
               Heartbeat>
      v;
  BASE_VARIANT_RECORD_APART(EventKind, v);
};

struct BenchEvent {
  JobId job;
  std::uint64_t seq = 0;    // from 1 within a job; a heartbeat repeats the highest so far
  std::uint64_t at_ms = 0;  // milliseconds since the Unix epoch
  EventKind kind;

  // Appends the compact object: job, seq, at_ms, then "kind" and the kind's members.
  void serialize(json::Writer& w) const;
  // From a parsed value: a frame's `event` member, where tags may be positions.
  static base::Result<BenchEvent, json::Error> deserialize(const json::Value& v);
  // From one journal line: one object, then nothing but white space.
  static base::Result<BenchEvent, json::Error> from_text(std::string_view line);
  void fmt(std::string& out) const;
  friend bool operator==(const BenchEvent&, const BenchEvent&) = default;
};

// The readers other modules call by name.
base::Result<ArtifactMeta, json::Error> artifact_meta_from_content(const json::Value& v);

// Texts the bench commands show.
// "pass", … : a verdict "{kind}: {text}" uses the capitalised name ("Pass: ok").
std::string to_string(const Verdict& v);
// "record", "signature", "runlog", "extra": the artifact listing's column.
std::string_view listing_name(ArtifactKind k);
// The outcome line: "exit 0, Pass: ok, record r.json" for a pass; a completed run that did
// not pass says so first, with its cause: "run failed: exit status 2; the gate said Pass: ok,
// no record", "run failed: killed by SIGKILL (signal 9), no verdict, no record", "run failed:
// the gate said Fail: slow, no record"; "failed while Building: …",
// "timed out while Running after 10 s", "cancelled by 0123-4567-89ab-cdef", "orphaned: …".
std::string to_string(const Outcome& o);

// Prints one event as a JSON line (json::write_line): the object and its line feed under
// the stream's lock, the object in pieces; the first write error is returned.
base::Result<void, std::error_code> print_json_line(std::FILE* out, const BenchEvent& e);

}  // namespace msg::bench_event

namespace msg::bench_event {

template <std::same_as<VerdictKind> K>
auto describe(json::Tag<K>) {
  return json::names("VerdictKind", json::name(K::Pass, "pass", "Pass"), json::name(K::Fail, "fail", "Fail"),
                     json::name(K::Info, "info", "Info"));
}

inline auto describe(json::Tag<Verdict>) {
  return json::record<Verdict>("Verdict", json::field("kind", &Verdict::kind), json::field("text", &Verdict::text));
}

template <std::same_as<ArtifactKind> K>
auto describe(json::Tag<K>) {
  return json::names("ArtifactKind", json::name(K::Record, "record", "Record"),
                     json::name(K::Signature, "signature", "Signature"), json::name(K::RunLog, "run_log", "RunLog"),
                     json::name(K::Extra, "extra", "Extra"));
}

template <std::same_as<ArtifactMeta> A>
auto describe(json::Tag<A>) {
  return json::record<A>("ArtifactMeta", json::field("name", &A::name),
                         json::field("relative_path", &A::relative_path), json::field("bytes", &A::bytes),
                         json::field("sha256", &A::sha256), json::field("kind", &A::kind));
}

// The optional members of a completed outcome read absence as none in an object, but an
// array must give all four.
template <std::same_as<Outcome> O>
auto describe(json::Tag<O>) {
  return json::tagged(
      "Outcome", "outcome", &O::v,
      json::variant<typename O::Completed>("completed", "Completed", json::field("exit_code", &O::Completed::exit_code),
                                  json::field("verdict", &O::Completed::verdict),
                                  json::field("record", &O::Completed::record),
                                  json::field("signature", &O::Completed::signature)),
      json::variant<typename O::Failed>("failed", "Failed", json::field("stage", &O::Failed::stage),
                               json::field("reason", &O::Failed::reason)),
      json::variant<typename O::TimedOut>("timed_out", "TimedOut", json::field("stage", &O::TimedOut::stage),
                                 json::field("after_s", &O::TimedOut::after_s)),
      json::variant<typename O::Cancelled>("cancelled", "Cancelled", json::field("by", &O::Cancelled::by)),
      json::variant<typename O::Orphaned>("orphaned", "Orphaned", json::field("reason", &O::Orphaned::reason)));
}

inline auto describe(json::Tag<LogStream>) {
  return json::names("LogStream", json::name(LogStream::Build, "build", "Build"),
                     json::name(LogStream::Run, "run", "Run"));
}

template <std::same_as<EventKind> K>
auto describe(json::Tag<K>) {
  return json::tagged(
      "EventKind", "kind", &K::v,
      json::variant<typename K::Queued>("queued", "Queued", json::field("position", &K::Queued::position)),
      json::variant<typename K::Preparing>("preparing", "Preparing", json::field("sha", &K::Preparing::sha),
                                  json::field("fetched", &K::Preparing::fetched)),
      json::variant<typename K::Build>("build", "Build", json::field("cached", &K::Build::cached),
                              json::field("reason", &K::Build::reason)),
      json::variant<typename K::Built>("built", "Built", json::field("binary_sha256", &K::Built::binary_sha256),
                              json::field("cached", &K::Built::cached), json::field("secs", &K::Built::secs)),
      json::variant<typename K::Running>("running", "Running", json::field("pid", &K::Running::pid),
                                json::field("argv", &K::Running::argv)),
      json::variant<typename K::Progress>("progress", "Progress", json::field("phase", &K::Progress::phase),
                                 json::field("detail", &K::Progress::detail)),
      json::variant<typename K::Log>("log", "Log",
                                     json::field("stream", &K::Log::stream), json::field("lines", &K::Log::lines)),
      json::variant<typename K::LogTruncated>("log_truncated", "LogTruncated",
                                     json::field("dropped_bytes", &K::LogTruncated::dropped_bytes)),
      json::variant<typename K::VerdictLine>("verdict", "Verdict", json::field("verdict", &K::VerdictLine::verdict)),
      json::variant<typename K::Artifact>("artifact", "Artifact", json::field("meta", &K::Artifact::meta)),
      json::variant<typename K::Done>("done", "Done", json::field("outcome", &K::Done::outcome, json::flattened)),
      json::variant<typename K::Heartbeat>("heartbeat", "Heartbeat", json::field("state", &K::Heartbeat::state),
                                  json::field("seq_high", &K::Heartbeat::seq_high)));
}

template <std::same_as<BenchEvent> E>
auto describe(json::Tag<E>) {
  return json::record<E>("BenchEvent", json::field("job", &E::job), json::field("seq", &E::seq),
                         json::field("at_ms", &E::at_ms), json::field("kind", &E::kind, json::flattened));
}

}  // namespace msg::bench_event

// Compiled once, in bench_event.cpp, and called by the messages that nest them.
JSON_COMPILED_APART(msg::bench_event::ArtifactMeta);
JSON_COMPILED_APART(msg::bench_event::Outcome);
JSON_COMPILED_APART(msg::bench_event::BenchEvent);
