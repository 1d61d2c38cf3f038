#pragma once
// What a bench client asks of a benchmark node (`BenchReq`) and the one reply that answers
// it (`BenchRep`). Both travel only inside peer frames, so they are read from the frame's
// parsed value, where a tag may also be the variant's position, and their errors carry no
// line or column.

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/variant_record.hpp"
#include "protocol/fleet.hpp"
#include "protocol/json/bench.hpp"
#include "protocol/json/compiled.hpp"
#include "protocol/json/describe.hpp"
#include "protocol/json/error.hpp"
#include "protocol/json/value.hpp"
#include "protocol/json/writer.hpp"
#include "protocol/msg/bench.hpp"
#include "protocol/msg/bench_event.hpp"
#include "protocol/msg/bench_job.hpp"
#include "protocol/msg/bench_node.hpp"

namespace msg::bench {

struct BenchReq {
  struct NodeInfo {
    friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
  };
  // Reading sets no limit on the parameters: the node checks them where it accepts the job.
  struct Submit {
    JobKey job_key;
    Sha sha;
    GateId gate;
    std::map<std::string, std::string> params;
    std::optional<std::string> checkpoint;
    std::optional<std::string> hardware;
    std::optional<std::uint32_t> max_run_s;
    std::optional<std::string> note;
    friend bool operator==(const Submit&, const Submit&) = default;
  };
  // No job asks for the node's job list.
  struct Status {
    std::optional<JobId> job;
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Cancel {
    JobId job;
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  struct Attach {
    JobId job;
    std::uint64_t from_seq = 0;
    friend bool operator==(const Attach&, const Attach&) = default;
  };
  struct ArtifactList {
    JobId job;
    friend bool operator==(const ArtifactList&, const ArtifactList&) = default;
  };
  // `name` is taken as sent; the node decides which names it serves.
  struct ArtifactChunk {
    JobId job;
    std::string name;
    std::uint64_t offset = 0;
    std::uint32_t len = 0;
    friend bool operator==(const ArtifactChunk&, const ArtifactChunk&) = default;
  };

  // The order is binding: a tag given as a number is the position here.
  std::variant<NodeInfo, Submit, Status, Cancel, Attach, ArtifactList, ArtifactChunk> v;

  // Appends the compact object, "type" first and every field written.
  void serialize(json::Writer& w) const;
  // From the already parsed value of a frame's `req` member.
  static base::Result<BenchReq, json::Error> deserialize(const json::Value& v);
  // Appends the one-line debug form: `Attach { job: JobId("jb-1"), from_seq: 42 }`.
  void fmt(std::string& out) const;

  BenchReq() = default;
  BASE_VARIANT_RECORD_APART(BenchReq, v);
};

struct BenchRep {
  // The description is held apart, so that a reply takes the room of its smaller variants.
  struct NodeInfo {
    std::unique_ptr<bench_node::BenchNodeInfo> info;
    friend bool operator==(const NodeInfo& a, const NodeInfo& b) {
      return a.info && b.info ? *a.info == *b.info : a.info == b.info;
    }
  };
  struct Accepted {
    JobId job;
    bool existing = false;  // the key named a job with the same specification
    JobState state = JobState::Queued;
    std::uint32_t position = 0;  // place among the waiting jobs from 1; 0 when no longer waiting
    friend bool operator==(const Accepted&, const Accepted&) = default;
  };
  struct Status {
    std::vector<JobSummary> jobs;
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Cancelled {
    JobId job;
    JobState state = JobState::Queued;
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct Artifacts {
    JobId job;
    std::vector<bench_event::ArtifactMeta> items;
    friend bool operator==(const Artifacts&, const Artifacts&) = default;
  };
  // `data_b64` is taken as sent: the fetching command decodes and checks it.
  struct Chunk {
    JobId job;
    std::string name;
    std::uint64_t offset = 0;
    std::string data_b64;
    bool eof = false;
    friend bool operator==(const Chunk&, const Chunk&) = default;
  };
  struct Refused {
    ::fleet::NodeId by;
    BenchRefusal refusal;
    friend bool operator==(const Refused&, const Refused&) = default;
  };

  // The order is binding: a tag given as a number is the position here.
  std::variant<NodeInfo, Accepted, Status, Cancelled, Artifacts, Chunk, Refused> v;

  void serialize(json::Writer& w) const;
  // From the already parsed value of a frame's `rep` member.
  static base::Result<BenchRep, json::Error> deserialize(const json::Value& v);
  // Appends the one-line debug form, shown in "unexpected reply {}".
  void fmt(std::string& out) const;

  BenchRep() = default;
  BASE_VARIANT_RECORD_MOVE_APART(BenchRep, v);
};

template <std::same_as<BenchReq> R>
auto describe(json::Tag<R>) {
  using S = typename R::Submit;
  return json::tagged(
      "BenchReq", "type", &R::v, json::variant<typename R::NodeInfo>("node_info", "NodeInfo"),
      json::variant<S>("submit", "Submit", json::field("job_key", &S::job_key), json::field("sha", &S::sha),
                       json::field("gate", &S::gate), json::field("params", &S::params, json::defaulted),
                       json::field("checkpoint", &S::checkpoint, json::defaulted),
                       json::field("hardware", &S::hardware, json::defaulted),
                       json::field("max_run_s", &S::max_run_s, json::defaulted),
                       json::field("note", &S::note, json::defaulted)),
      json::variant<typename R::Status>("status", "Status", json::field("job", &R::Status::job, json::defaulted)),
      json::variant<typename R::Cancel>("cancel", "Cancel", json::field("job", &R::Cancel::job)),
      json::variant<typename R::Attach>("attach", "Attach", json::field("job", &R::Attach::job),
                               json::field("from_seq", &R::Attach::from_seq)),
      json::variant<typename R::ArtifactList>("artifact_list", "ArtifactList", json::field("job", &R::ArtifactList::job)),
      json::variant<typename R::ArtifactChunk>("artifact_chunk", "ArtifactChunk", json::field("job", &R::ArtifactChunk::job),
                                      json::field("name", &R::ArtifactChunk::name),
                                      json::field("offset", &R::ArtifactChunk::offset),
                                      json::field("len", &R::ArtifactChunk::len)));
}

template <std::same_as<BenchRep> R>
auto describe(json::Tag<R>) {
  return json::tagged(
      "BenchRep", "type", &R::v, json::variant<typename R::NodeInfo>("node_info", "NodeInfo",
                                                                     json::field("info", &R::NodeInfo::info)),
      json::variant<typename R::Accepted>("accepted", "Accepted", json::field("job", &R::Accepted::job),
                                 json::field("existing", &R::Accepted::existing),
                                 json::field("state", &R::Accepted::state),
                                 json::field("position", &R::Accepted::position)),
      json::variant<typename R::Status>("status", "Status", json::field("jobs", &R::Status::jobs)),
      json::variant<typename R::Cancelled>("cancelled", "Cancelled", json::field("job", &R::Cancelled::job),
                                  json::field("state", &R::Cancelled::state)),
      json::variant<typename R::Artifacts>("artifacts", "Artifacts", json::field("job", &R::Artifacts::job),
                                  json::field("items", &R::Artifacts::items)),
      json::variant<typename R::Chunk>("chunk", "Chunk", json::field("job", &R::Chunk::job),
                              json::field("name", &R::Chunk::name), json::field("offset", &R::Chunk::offset),
                              json::field("data_b64", &R::Chunk::data_b64), json::field("eof", &R::Chunk::eof)),
      json::variant<typename R::Refused>("refused", "Refused", json::field("by", &R::Refused::by),
                                json::field("refusal", &R::Refused::refusal)));
}

}  // namespace msg::bench

// Compiled once, in bench_msg.cpp, and called by the messages that nest them.
JSON_COMPILED_APART(msg::bench::BenchReq);
JSON_COMPILED_APART(msg::bench::BenchRep);
