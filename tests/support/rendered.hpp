// The one-line rendering of a value, as its `operator<<` writes it to a fresh stream.
#pragma once

#include <sstream>
#include <string>
#include <utility>

namespace zol_test {

template <class T>
std::string rendered(const T& value) {
  std::ostringstream out;
  out << value;
  return std::move(out).str();
}

}  // namespace zol_test
