#include "agent/pairing/explain.hpp"

#include <array>
#include <string>
#include <string_view>

namespace peer::join {

base::Error explain(base::Error error) {
  static constexpr std::array<std::string_view, 5> kSigns = {"HandshakeFailure", "Broken pipe", "CertificateUnknown",
                                                             "certificate", "connection closed"};
  const std::string rendered = error.alternate();
  for (std::string_view sign : kSigns) {
    if (rendered.find(sign) != std::string::npos) return std::move(error).context(kNotAccepting);
  }
  return error;
}

}  // namespace peer::join
