#pragma once
// The JSON forms of the bench identifiers, of a job's state and of a bench node's refusal,
// apart from the other identifiers so that only the sources speaking bench messages see them.
// An identifier is a string read through its own parser; the state is a plain name; a refusal
// is tagged by "code", and inside a peer frame its tag may also be its position.

#include <concepts>

#include "protocol/json/compiled.hpp"
#include "protocol/json/describe.hpp"
#include "protocol/json/ids.hpp"
#include "protocol/msg/bench.hpp"

namespace json {

inline auto describe(Tag<msg::bench::Sha>) {
  return text_form<msg::bench::Sha>("Sha", &msg::bench::Sha::parse,
                                    [](const msg::bench::Sha& v) -> const std::string& { return v.str(); });
}

inline auto describe(Tag<msg::bench::JobId>) {
  return text_form<msg::bench::JobId>("JobId", &msg::bench::JobId::parse,
                                      [](const msg::bench::JobId& v) -> const std::string& { return v.str(); });
}

inline auto describe(Tag<msg::bench::GateId>) {
  return text_form<msg::bench::GateId>("GateId", &msg::bench::GateId::parse,
                                       [](const msg::bench::GateId& v) -> const std::string& { return v.str(); });
}

inline auto describe(Tag<msg::bench::JobKey>) {
  return text_form<msg::bench::JobKey>("JobKey", &msg::bench::JobKey::parse,
                                       [](const msg::bench::JobKey& v) -> const std::string& { return v.str(); });
}

template <std::same_as<msg::bench::JobState> S>
auto describe(Tag<S>) {
  auto entry = [](S s) { return name(s, msg::bench::json_name(s), msg::bench::display_name(s)); };
  return names("JobState", entry(S::Queued), entry(S::Preparing), entry(S::Building), entry(S::Running),
               entry(S::Collecting), entry(S::Done));
}

template <std::same_as<msg::bench::BenchRefusal> R>
auto describe(Tag<R>) {
  return tagged(
      "BenchRefusal", "code", &R::value,
      variant<typename R::NotGranted>("not_granted", "NotGranted", field("command", &R::NotGranted::command)),
      variant<typename R::NotConfigured>("not_configured", "NotConfigured", field("what", &R::NotConfigured::what),
                                field("fix", &R::NotConfigured::fix)),
      variant<typename R::Busy>("busy", "Busy", field("what", &R::Busy::what),
                       field("retry_after_s", &R::Busy::retry_after_s)),
      variant<typename R::MemoryPressure>("memory_pressure", "MemoryPressure",
                                 field("available_frac", &R::MemoryPressure::available_frac),
                                 field("required_frac", &R::MemoryPressure::required_frac)),
      variant<typename R::DiskLow>("disk_low", "DiskLow", field("free_bytes", &R::DiskLow::free_bytes),
                          field("required_bytes", &R::DiskLow::required_bytes)),
      variant<typename R::QueueFull>("queue_full", "QueueFull", field("depth", &R::QueueFull::depth),
                            field("retry_after_s", &R::QueueFull::retry_after_s)),
      variant<typename R::KeyConflict>("key_conflict", "KeyConflict", field("job", &R::KeyConflict::job)),
      variant<typename R::ShaNotAllowed>("sha_not_allowed", "ShaNotAllowed", field("reason", &R::ShaNotAllowed::reason)),
      variant<typename R::UnknownGate>("unknown_gate", "UnknownGate", field("gate", &R::UnknownGate::gate),
                              field("known", &R::UnknownGate::known)),
      variant<typename R::BadParams>("bad_params", "BadParams", field("errors", &R::BadParams::errors)),
      variant<typename R::UnknownJob>("unknown_job", "UnknownJob", field("job", &R::UnknownJob::job)),
      variant<typename R::NoSuchArtifact>("no_such_artifact", "NoSuchArtifact", field("name", &R::NoSuchArtifact::name)),
      variant<typename R::RateLimited>("rate_limited", "RateLimited", field("retry_after_s", &R::RateLimited::retry_after_s)),
      variant<typename R::Unsupported>("unsupported", "Unsupported", field("version_max", &R::Unsupported::version_max)));
}

}  // namespace json

// Compiled once, in bench.cpp, and called by the replies and errors that nest it.
JSON_COMPILED_APART(msg::bench::BenchRefusal);
