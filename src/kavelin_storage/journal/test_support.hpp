// Helpers shared by the journal's unit tests.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kavelin_core/error.hpp"

namespace kavelin_storage::journal::testing {

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  // Builds a writable template under the system temp directory; mkdtemp replaces the trailing six
  // X's in place and creates the directory, so path_ is set only after that succeeds.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavelin-journal-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Errors go into ec, so a directory that cannot be removed is left behind instead of making the
  // destructor throw.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Nothing checks the stream, so a missing or unreadable file reads as an empty string.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file's contents unless append is set; binary mode writes the bytes exactly as
// given.
inline void write_file(const std::string& path, const std::string& text, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << text;
}

// A successful result gives "<success>", so an assertion on a failure's message shows plainly when
// the call did not fail.
template <class T>
std::string error_message(const kavelin_core::Result<T>& r) {
  return r ? std::string("<success>") : r.error().message;
}

// A success maps to ErrorKind::Unexpected, so a test expecting a particular failure kind fails
// when the call succeeded.
template <class T>
kavelin_core::ErrorKind error_kind(const kavelin_core::Result<T>& r) {
  return r ? kavelin_core::ErrorKind::Unexpected : r.error().kind;
}

}  // namespace kavelin_storage::journal::testing
