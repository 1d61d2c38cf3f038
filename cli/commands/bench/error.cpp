#include "cli/commands/bench/error.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "protocol/json/writer.hpp"

namespace commands::bench {

base::Result<std::string> ErrorObj::serialize() const {
  auto check = [](const char* field, const std::optional<std::string>& text) -> base::Status {
    if (text && !base::text::is_valid_utf8(*text))
      return base::fail(base::Error::format("the {} text is not valid UTF-8", field));
    return {};
  };
  BASE_TRY(check("code", code));
  BASE_TRY(check("message", message));
  BASE_TRY(check("node", node));
  BASE_TRY(check("node_id", node_id));
  BASE_TRY(check("fix", fix));
  json::Writer w;
  w.begin_object();
  w.key("code");
  w.string(code);
  w.key("message");
  w.string(message);
  if (node) {
    w.key("node");
    w.string(*node);
  }
  if (node_id) {
    w.key("node_id");
    w.string(*node_id);
  }
  if (fix) {
    w.key("fix");
    w.string(*fix);
  }
  w.key("retryable");
  w.boolean(retryable);
  w.end_object();
  return w.take();
}

std::string to_string(const ErrorObj& obj) {
  std::string out = obj.node ? fmt::format("{}: {}", *obj.node, obj.message) : obj.message;
  if (obj.fix) out += fmt::format("\n  fix: {}", *obj.fix);
  return out;
}

BenchError BenchError::create(BenchExit exit, std::string code, std::string message) {
  BenchError e;
  e.obj.code = std::move(code);
  e.obj.message = std::move(message);
  e.exit = exit;
  return e;
}

std::string to_string(const BenchError& e) { return to_string(e.obj); }

base::Error to_error(BenchError e) {
  std::string text = to_string(e);
  return base::Error(std::move(text)).with_payload(std::move(e));
}

}  // namespace commands::bench
