// Exceptions of the sectioned-CSV sample-sheet reader.
//
// The reader never logs and never asserts: every problem it finds is one of
// these, carrying only its message text. The tree lets a caller tell the one
// failure it may recover from (file_format_version_exception: the sheet is not
// a version-2 sheet and can be read another way) from real sheet errors.
//
//   std::runtime_error
//     util::base_exception
//       io::format_exception
//         io::file_format_version_exception   version check only
//         io::bad_format_exception            malformed content
//         io::incomplete_file_exception       something required is missing
//       io::file_not_found_exception          file cannot be opened/created
//       io::invalid_argument                  query for a missing key/table/column
#pragma once

#include <stdexcept>
#include <string>

namespace orbrey {
namespace orvum {
namespace util {

class base_exception : public std::runtime_error {
 public:
  explicit base_exception(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace util

namespace io {

class format_exception : public util::base_exception {
 public:
  explicit format_exception(const std::string& message) : util::base_exception(message) {}
};

class file_format_version_exception : public format_exception {
 public:
  explicit file_format_version_exception(const std::string& message) : format_exception(message) {}
};

class bad_format_exception : public format_exception {
 public:
  explicit bad_format_exception(const std::string& message) : format_exception(message) {}
};

class incomplete_file_exception : public format_exception {
 public:
  explicit incomplete_file_exception(const std::string& message) : format_exception(message) {}
};

class file_not_found_exception : public util::base_exception {
 public:
  explicit file_not_found_exception(const std::string& message) : util::base_exception(message) {}
};

class invalid_argument : public util::base_exception {
 public:
  explicit invalid_argument(const std::string& message) : util::base_exception(message) {}
};

}  // namespace io
}  // namespace orvum
}  // namespace orbrey
