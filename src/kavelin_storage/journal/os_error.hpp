// The text of a system error as messages embed it: "No such file or directory (os error 2)".
#pragma once

#include <string>

namespace kavelin_storage::journal {

std::string os_error_text(int errnum);

}  // namespace kavelin_storage::journal
