// Trial times as the journal writes and reads them.
//
// Inside the system a time is the naive UTC stamp "YYYY-MM-DD HH:MM:SS.ffffff". The journal writes it
// as "YYYY-MM-DDTHH:MM:SS.ffffff+00:00" and reads back any text of that general shape.
#pragma once

#include <string>
#include <string_view>

namespace kavelin_storage::journal {

// The current time in the written form: now_naive_utc() passed through naive_utc_to_aware_utc.
std::string now_aware_utc();

// The first blank becomes "T" (a text without a blank is kept whole), then "+00:00" is appended.
std::string naive_utc_to_aware_utc(std::string_view naive);

// A text of the shape "YYYY-MM-DD?HH:MM:SS" (bytes 4 and 7 "-", byte 10 a blank, "T" or "t", bytes
// 13 and 16 ":"; the other bytes are not examined) becomes "YYYY-MM-DD HH:MM:SS.ffffff": the digits
// after a "." at byte 19, cut to six and padded with "0" to six. Anything after them (more digits,
// "Z", an offset) is dropped without being applied. Any other text comes back unchanged, as does a
// text whose byte 19 continues a character that began before it (the cut would split it).
std::string journal_datetime_to_naive_utc(std::string_view text);

}  // namespace kavelin_storage::journal
