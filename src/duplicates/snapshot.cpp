// The snapshot of a file row that a move keeps, so that an undo brings back the row as it was.
#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "duplicates/moves_internal.h"

namespace tonwart::duplicates {

db::Blob snapshot(const db::Row& row) {
  std::vector<std::pair<std::string, db::Value>> cols;
  const auto& keys = row.keys();
  for (std::size_t k = 0; k < keys.size(); ++k)
    if (keys[k] != "id") cols.emplace_back(keys[k], row[k]);
  return snapshot_of(cols);
}

db::Blob snapshot_of(std::span<const std::pair<std::string, db::Value>> cols) {
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  for (const auto& [name, v] : cols) {
    nlohmann::ordered_json j;
    if (v.is_int())
      j = v.as_int();
    else if (v.is_real())
      j = v.as_real();
    else if (v.is_text())
      j = v.as_text();
    else if (v.is_blob())
      j = nlohmann::ordered_json::binary(v.as_blob());
    map[name] = std::move(j);
  }
  return nlohmann::ordered_json::to_cbor(map);
}

void set_column(std::vector<std::pair<std::string, db::Value>>& cols, std::string_view name,
                db::Value value) {
  auto it = std::find_if(cols.begin(), cols.end(), [&](const auto& c) { return c.first == name; });
  if (it == cols.end())
    cols.emplace_back(std::string(name), std::move(value));
  else
    it->second = std::move(value);
}

std::vector<std::pair<std::string, db::Value>> read_snapshot(std::span<const std::uint8_t> snapshot) {
  nlohmann::ordered_json map;
  try {
    map = nlohmann::ordered_json::from_cbor(snapshot.begin(), snapshot.end());
  } catch (const nlohmann::json::exception& e) {
    throw tonwart::Error(std::string("Schnappschuss unlesbar: ") + e.what());
  }
  if (!map.is_object()) throw tonwart::Error("Schnappschuss unlesbar: keine Zuordnung");
  std::vector<std::pair<std::string, db::Value>> out;
  for (const auto& [key, j] : map.items()) {
    db::Value v;
    if (j.is_null()) {
    } else if (j.is_number_unsigned()) {
      // Non-negative CBOR integers decode as unsigned, and is_number_integer accepts those too, so
      // the range check must come first: 2^63 exceeds int64_t.
      const auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw tonwart::Error("Schnappschuss unlesbar: Zahl zu groß in " + key);
      v = static_cast<std::int64_t>(u);
    } else if (j.is_number_integer()) {
      v = j.get<std::int64_t>();
    } else if (j.is_number_float()) {
      v = j.get<double>();
    } else if (j.is_string()) {
      v = j.get<std::string>();
    } else if (j.is_binary()) {
      v = db::Blob(j.get_binary().begin(), j.get_binary().end());
    } else {
      // Booleans, arrays and nested objects end here; snapshot writes none.
      throw tonwart::Error("Schnappschuss unlesbar: Wert von " + key);
    }
    out.emplace_back(key, std::move(v));
  }
  return out;
}

}  // namespace tonwart::duplicates
