#include "kavelin_storage/journal/os_error.hpp"

#include <string.h>

namespace kavelin_storage::journal {

std::string os_error_text(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = ::strerror_r(errnum, buf, sizeof(buf));
  std::string out = text != nullptr ? text : "Unknown error";
  out += " (os error ";
  out += std::to_string(errnum);
  out += ')';
  return out;
}

std::string os_error_text(std::string_view path, int errnum) {
  std::string out(path);
  out += ": ";
  out += os_error_text(errnum);
  return out;
}

}  // namespace kavelin_storage::journal
