/*
 * Renders each number into a local character array, then appends the finished characters to the
 * buffer's string, the only state that outlives a call.
 */
#include <zol_text/text_buffer.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <system_error>

namespace zol_text {

TextBuffer& TextBuffer::operator<<(std::size_t number) {
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
  bytes.append(digits.data(), end);
  return *this;
}

TextBuffer& TextBuffer::operator<<(double number) {
  std::array<char, 32> digits{};
  const int length = std::snprintf(digits.data(), digits.size(), "%g", number);
  if (length > 0) {
    // snprintf returns the length it needed even when that exceeds the array, so the count is
    // capped at 31, which leaves out the terminating NUL.
    bytes.append(digits.data(),
                 std::min<std::size_t>(static_cast<std::size_t>(length), digits.size() - 1));
  }
  return *this;
}

TextBuffer& operator<<(TextBuffer& out, Fixed number) {
  // Durations and run times: a few hundred characters cover any double in fixed notation.
  std::array<char, 352> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), number.value,
                                     std::chars_format::fixed, number.decimals);
  // When the digits do not fit the array, nothing is appended, rather than part of a number.
  if (written.ec == std::errc()) {
    out.bytes.append(digits.data(), written.ptr);
  }
  return out;
}

}  // namespace zol_text
