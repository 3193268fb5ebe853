/*
 * Turns loudness spikes into JSON text and back. Writing uses an ordered document, so members keep
 * the order they are set in. Reading checks the syntax, then the outer array, then each element,
 * and throws std::runtime_error at the first fault, so a caller gets the whole list or nothing.
 */
#include "app/models/energy_spike.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/utils/json_members.h"
#include "app/utils/json_text.h"

namespace tarnwick {

std::string spikes_to_json(const std::vector<EnergySpike>& spikes) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const EnergySpike& s : spikes) {
    nlohmann::ordered_json item;
    item["start_time"] = s.start_time;
    item["end_time"] = s.end_time;
    item["peak_db"] = s.peak_db;
    item["z_score"] = s.z_score;
    doc.push_back(std::move(item));
  }
  return to_json_text(doc, 2);
}

std::vector<EnergySpike> spikes_from_json(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw std::runtime_error(std::string("loudness spikes are not valid JSON: ") + e.what());
  }
  if (!doc.is_array()) throw std::runtime_error("loudness spikes: expected a JSON array");
  std::vector<EnergySpike> spikes;
  spikes.reserve(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    const auto& item = doc[i];
    // Built before the checks so that their messages can name the element, counting from 0: a
    // third object without z_score gives `loudness spike 2: member "z_score" is missing`.
    const std::string where = "loudness spike " + std::to_string(i);
    if (!item.is_object()) throw std::runtime_error(where + ": expected an object");
    // The fault handler throws, so get<double>() is reached only for a number; a whole number such
    // as 12 becomes 12.0.
    const auto number = [&](const char* name) {
      return json_member(item, name, JsonType::number, [&](JsonMemberFault fault) {
               throw std::runtime_error(where + ": member \"" + name + "\" " +
                                        (fault == JsonMemberFault::missing ? "is missing"
                                                                           : "is not a number"));
             }).get<double>();
    };
    EnergySpike s;
    s.start_time = number("start_time");
    s.end_time = number("end_time");
    s.peak_db = number("peak_db");
    s.z_score = number("z_score");
    spikes.push_back(s);
  }
  return spikes;
}

}  // namespace tarnwick
