// Study directions and the stored study record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kavelin_core/attr.hpp"

namespace kavelin_core {

// The direction of one objective. A study has one per objective.
enum class Direction : std::uint8_t { Minimize = 0, Maximize = 1 };

// "Minimize" / "Maximize"
std::string_view direction_name(Direction d);

// The record every storage keeps for a study. Owns all its contents; a copy is a deep copy.
struct PersistedStudy {
  std::uint32_t study_id = 0;        // storage-wide id
  std::string name;                  // unique within a storage
  std::vector<Direction> directions;  // one per objective
  AttrMap attrs;                     // user and system attributes (category labels included)

  // A record with those fields and no attributes.
  static PersistedStudy make(std::uint32_t study_id, std::string name,
                             std::vector<Direction> directions) {
    return PersistedStudy{study_id, std::move(name), std::move(directions), {}};
  }

  bool is_multi_objective() const { return directions.size() > 1; }
};

}  // namespace kavelin_core
