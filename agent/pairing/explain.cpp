#include "agent/pairing/explain.hpp"

#include <array>
#include <string>
#include <string_view>

#include "agent/pairing/ceremony.hpp"

namespace peer::join {

base::Error explain(base::Error error) {
  static constexpr std::array<std::string_view, 5> kSigns = {"HandshakeFailure", "Broken pipe", "CertificateUnknown",
                                                             "certificate", "connection closed"};
  const std::string rendered = error.alternate();
  for (std::string_view sign : kSigns) {
    if (rendered.find(sign) == std::string::npos) continue;
    // What the other machine said in words of its own stays beside the sentence. The
    // transport's words (an alert, a closed connection, a broken pipe) only say the same
    // thing worse, and read as a fault of this machine's certificate.
    if (error.message().starts_with(::peer::pair::refusal_message(""))) return std::move(error).context(kNotAccepting);
    return base::Error(kNotAccepting);
  }
  return error;
}

}  // namespace peer::join
