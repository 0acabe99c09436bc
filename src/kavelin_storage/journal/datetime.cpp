/*
 * Converts trial times between the naive UTC stamp used inside the system and the form with an
 * offset that the journal writes. now_aware_utc feeds the core clock through the writer.
 * journal_datetime_to_naive_utc checks a few fixed byte positions rather than parsing the date.
 */
#include "kavelin_storage/journal/datetime.hpp"

#include "kavelin_core/datetime.hpp"

namespace kavelin_storage::journal {

std::string now_aware_utc() { return naive_utc_to_aware_utc(kavelin_core::now_naive_utc()); }

std::string naive_utc_to_aware_utc(std::string_view naive) {
  std::string out(naive);
  if (const auto blank = out.find(' '); blank != std::string::npos) out[blank] = 'T';
  out += "+00:00";
  return out;
}

std::string journal_datetime_to_naive_utc(std::string_view text) {
  // The index is unchecked; every use comes after the size-19 test or its own size check.
  const auto at = [&](std::size_t i) { return text[i]; };
  if (text.size() < 19 || at(4) != '-' || at(7) != '-' ||
      (at(10) != ' ' && at(10) != 'T' && at(10) != 't') || at(13) != ':' || at(16) != ':') {
    return std::string(text);
  }
  // A UTF-8 continuation byte at 19 means a character straddles the cut: keep the text as it is
  // rather than hand out a broken character.
  if (text.size() > 19 && (static_cast<unsigned char>(at(19)) & 0xC0) == 0x80) {
    return std::string(text);
  }
  std::string out;
  out.reserve(26);
  out.append(text.substr(0, 10));
  out.push_back(' ');
  out.append(text.substr(11, 8));
  out.push_back('.');
  std::size_t digits = 0;
  if (text.size() > 19 && at(19) == '.') {
    for (std::size_t i = 20; i < text.size() && digits < 6; ++i) {
      const char c = at(i);
      if (c < '0' || c > '9') break;
      out.push_back(c);
      ++digits;
    }
  }
  // For example, ".5" gives one digit, padded to "500000"; with no fraction, all six are zeros.
  out.append(6 - digits, '0');
  return out;
}

}  // namespace kavelin_storage::journal
