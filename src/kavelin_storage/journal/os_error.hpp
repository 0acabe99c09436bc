// The text of a system error as messages embed it: "No such file or directory (os error 2)".
#pragma once

#include <string>
#include <string_view>

namespace kavelin_storage::journal {

std::string os_error_text(int errnum);

// The same, after the file it concerns: "{path}: No such file or directory (os error 2)". A message
// about a file the user named says which one.
std::string os_error_text(std::string_view path, int errnum);

}  // namespace kavelin_storage::journal
