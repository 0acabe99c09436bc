/*
 * Gives each objective direction its display name; any other value raises a program error.
 */
#include "kavelin_core/study.hpp"

namespace kavelin_core {

std::string_view direction_name(Direction d) {
  switch (d) {
    case Direction::Minimize: return "Minimize";
    case Direction::Maximize: return "Maximize";
  }
  throw ProgramError("invalid direction");
}

}  // namespace kavelin_core
