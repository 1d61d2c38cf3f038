#include "protocol/msg/bench_event.hpp"

#include <fmt/format.h>

#include "base/overload.hpp"
#include "protocol/json/codec.hpp"

JSON_COMPILED_HERE(msg::bench_event::ArtifactMeta);
JSON_COMPILED_HERE(msg::bench_event::Outcome);
JSON_COMPILED_HERE(msg::bench_event::BenchEvent);

namespace msg::bench_event {

void Verdict::serialize(json::Writer& w) const { json::write_value(w, *this); }
base::Result<Verdict, json::Error> Verdict::deserialize(const json::Value& v) { return json::from_value<Verdict>(v); }

void ArtifactMeta::serialize(json::Writer& w) const { json::write_value(w, *this); }
base::Result<ArtifactMeta, json::Error> ArtifactMeta::deserialize(const json::Value& v) {
  return json::from_value<ArtifactMeta>(v);
}
base::Result<ArtifactMeta, json::Error> artifact_meta_from_content(const json::Value& v) {
  return ArtifactMeta::deserialize(v);
}

void Outcome::serialize(json::Writer& w) const { json::write_value(w, *this); }
base::Result<Outcome, json::Error> Outcome::deserialize(const json::Value& v) { return json::from_value<Outcome>(v); }
base::Result<Outcome, json::Error> Outcome::from_text(std::string_view text) {
  return json::from_text<Outcome>(text);
}
void Outcome::fmt(std::string& out) const { out += json::debug_string(*this); }

bool passed(const Outcome& o) {
  const auto* c = std::get_if<Outcome::Completed>(&o.v);
  // A pass line printed before the program failed (or was killed) is not a pass; -1 (the
  // status could not be known, as for a child re-attached after a restart) leaves the
  // verdict to decide.
  return c && c->verdict && c->verdict->kind == VerdictKind::Pass && (c->exit_code == 0 || c->exit_code == -1);
}

void BenchEvent::serialize(json::Writer& w) const { json::write_value(w, *this); }
base::Result<BenchEvent, json::Error> BenchEvent::deserialize(const json::Value& v) {
  return json::from_value<BenchEvent>(v);
}
base::Result<BenchEvent, json::Error> BenchEvent::from_text(std::string_view line) {
  return json::from_text<BenchEvent>(line);
}
void BenchEvent::fmt(std::string& out) const { out += json::debug_string(*this); }

std::string to_string(const Verdict& v) { return fmt::format("{}: {}", json::debug_string(v.kind), v.text); }

std::string_view listing_name(ArtifactKind k) {
  switch (k) {
    case ArtifactKind::Record: return "record";
    case ArtifactKind::Signature: return "signature";
    case ArtifactKind::RunLog: return "runlog";
    case ArtifactKind::Extra: return "extra";
  }
  return "extra";
}

namespace {

// The signals whose numbers every platform shares: the node that numbered one may not be
// the machine that names it.
const char* signal_name(int signal) {
  switch (signal) {
    case 1: return "SIGHUP";
    case 2: return "SIGINT";
    case 3: return "SIGQUIT";
    case 4: return "SIGILL";
    case 6: return "SIGABRT";
    case 8: return "SIGFPE";
    case 9: return "SIGKILL";
    case 11: return "SIGSEGV";
    case 13: return "SIGPIPE";
    case 14: return "SIGALRM";
    case 15: return "SIGTERM";
    default: return nullptr;
  }
}

// How a run that did not pass ended: a status above 128 is the death by a signal the runner
// recorded as a shell reports it.
std::string ending(std::int32_t exit_code) {
  if (exit_code > 128 && exit_code <= 128 + 64) {
    const int signal = exit_code - 128;
    if (const char* name = signal_name(signal)) return fmt::format("killed by {} (signal {})", name, signal);
    return fmt::format("killed by signal {}", signal);
  }
  if (exit_code == -1) return "exit status unknown";
  return fmt::format("exit status {}", exit_code);
}

}  // namespace

std::string to_string(const Outcome& o) {
  using bench::display_name;
  return std::visit(
      base::Overload{
          [&o](const Outcome::Completed& c) {
            const std::string record = c.record ? fmt::format("record {}", *c.record) : std::string("no record");
            if (passed(o)) return fmt::format("exit {}, {}, {}", c.exit_code, to_string(*c.verdict), record);
            // What the gate printed before its program failed is its own word, not the result:
            // the failure and its cause come first.
            const bool exited_well = c.exit_code == 0 || c.exit_code == -1;
            std::string text = "run failed: ";
            if (!exited_well || !c.verdict) text += ending(c.exit_code);
            if (c.verdict) text += (exited_well ? "the gate said " : "; the gate said ") + to_string(*c.verdict);
            else text += ", no verdict";
            return text + ", " + record;
          },
          [](const Outcome::Failed& f) { return fmt::format("failed while {}: {}", display_name(f.stage), f.reason); },
          [](const Outcome::TimedOut& t) {
            return fmt::format("timed out while {} after {} s", display_name(t.stage), t.after_s);
          },
          [](const Outcome::Cancelled& c) { return fmt::format("cancelled by {}", c.by.short_form()); },
          [](const Outcome::Orphaned& o) { return fmt::format("orphaned: {}", o.reason); },
      },
      o.v);
}

base::Result<void, std::error_code> print_json_line(std::FILE* out, const BenchEvent& e) {
  return json::write_line(out, e);
}

BASE_VARIANT_RECORD_HERE(Outcome, v);

BASE_VARIANT_RECORD_HERE(EventKind, v);

}  // namespace msg::bench_event
