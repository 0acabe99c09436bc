// Text forms shared by every process that works on an NSGA-II study: the trial attribute
// "generation" and the study attribute "NSGAIISampler:parent:<g>" holding a generation's parent
// trial ids.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavelin_sampler::nsgaii {

// Name of the trial system attribute that records a trial's generation.
inline constexpr std::string_view kGenerationAttr = "generation";

// Prefix of the study system attribute that caches a generation's parent population.
inline constexpr std::string_view kParentCachePrefix = "NSGAIISampler:parent:";

// "NSGAIISampler:parent:" followed by the generation in decimal.
std::string parent_cache_attr_name(std::uint32_t generation);

// A generation number as written: its plain decimal digits.
std::string format_generation(std::uint32_t generation);

// Reads a generation number: an optional single '+', then one or more decimal digits (leading zeros
// allowed) with a value of at most 4294967295. Anything else is not a generation number.
std::optional<std::uint32_t> parse_generation(std::string_view text);

// Writes ids as a compact JSON array: "[12,7,30]", "[]" when empty.
std::string format_u32_array(std::span<const std::uint32_t> ids);

// Strict reader of a JSON array of unsigned 32-bit integers. JSON whitespace (blank, tab, CR, LF)
// may stand around brackets, numbers and commas. Any other value, a negative, fractional or
// exponent number, a leading zero, a value above 4294967295, an unfinished array or trailing text
// is refused; the error text describes the fault and where it is ("... at line L column C").
std::expected<std::vector<std::uint32_t>, std::string> parse_u32_array(std::string_view text);

}  // namespace kavelin_sampler::nsgaii
