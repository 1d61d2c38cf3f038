/*
 * Converts pins to and from JSON text through the codec, with the pin's declaration supplying the
 * members. Lists are written one element at a time into a single pretty-printing writer, whose
 * text is taken last.
 */
#include "protocol/fleet/pin.hpp"

#include "protocol/json/codec.hpp"

namespace fleet::pin {

base::Result<Pin, json::Error> read(std::string_view text) { return json::from_text<Pin>(text); }

std::string write(const Pin& pin) { return json::to_json(pin); }

base::Result<std::vector<Pin>, json::Error> read_file_text(std::string_view text) {
  return json::from_text<std::vector<Pin>>(text);
}

std::string file_text(std::span<const Pin> pins) {
  json::Writer w(json::Style::Pretty);
  w.begin_array();
  for (const Pin& p : pins) json::write_value(w, p);
  w.end_array();
  return w.take();
}

}  // namespace fleet::pin
