// Small stand-ins for the error values of the platform the driver runs on: the operating system,
// Cap'n Proto, UTF-8 decoding and the ELF object-file reader. Each holds exactly the payload that
// the driver's and the package library's errors carry, and has its one-line diagnostic rendering:
//
//   OsError      an operating-system error   OsError { number: 2, message: "No such file or ..." }
//   CapnpError   a Cap'n Proto error         CapnpError { kind: Failed, detail: "..." }
//   Utf8Error    a UTF-8 decoding error      Utf8Error { valid_prefix: 3, invalid_length: 1 }
//   NotInSchema  an enumerant not in schema  NotInSchema(7)
//   ElfError     an ELF reader's message     ElfError("bad magic")
//
// Texts inside them are quoted as every text is (zol_text::Quoted); numbers are written in decimal
// whatever the stream's flags. Rendering allocates nothing and stops at the first failure of the
// stream.
//
//   auto error = zol_platform::OsError(ENOENT);
//   std::cerr << error;   // OsError { number: 2, message: "No such file or directory" }
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <zol_text/quoted.hpp>

namespace zol_platform {

// An operating-system error: a Linux error number, an `errno` value such as ENOENT. Only the
// number is stored; its message is looked up when rendering.
class [[nodiscard]] OsError {
 public:
  constexpr explicit OsError(int number) noexcept : number_(number) {}

  // The error number as given.
  [[nodiscard]] constexpr int number() const noexcept { return number_; }

  // The same error as a `std::error_code` of the system category.
  [[nodiscard]] std::error_code code() const noexcept { return {number_, std::system_category()}; }

 private:
  int number_;
};

// Writes `OsError { number: N, message: "M" }`: N in decimal and M the platform's message for it,
// the text that `code().message()` gives (e.g. "Unknown error 99999" for a number without one).
std::ostream& operator<<(std::ostream& out, OsError error);

// The kind of a Cap'n Proto error. The four general kinds carry nothing; the kinds found while
// reading a message's framing carry the number that was out of bounds.
class CapnpErrorKind {
 public:
  enum class Tag : std::uint8_t {
    Failed,            // a failure with no more precise kind; the detail says what happened
    Overloaded,        // a resource ran short; the same request may succeed later
    Disconnected,      // the connection to the peer was lost
    Unimplemented,     // the request needs something that the peer or the library lacks
    MessageTooLarge,   // carries the message's size in words, above the reader's limit
    TooManySegments,   // carries the segment count that the message's header announces
    InvalidSegmentId,  // carries the segment id that a far pointer names
  };

  static constexpr CapnpErrorKind failed() noexcept { return CapnpErrorKind(Tag::Failed, 0); }
  static constexpr CapnpErrorKind overloaded() noexcept {
    return CapnpErrorKind(Tag::Overloaded, 0);
  }
  static constexpr CapnpErrorKind disconnected() noexcept {
    return CapnpErrorKind(Tag::Disconnected, 0);
  }
  static constexpr CapnpErrorKind unimplemented() noexcept {
    return CapnpErrorKind(Tag::Unimplemented, 0);
  }
  static constexpr CapnpErrorKind message_too_large(std::uint32_t words) noexcept {
    return CapnpErrorKind(Tag::MessageTooLarge, words);
  }
  static constexpr CapnpErrorKind too_many_segments(std::uint32_t count) noexcept {
    return CapnpErrorKind(Tag::TooManySegments, count);
  }
  static constexpr CapnpErrorKind invalid_segment_id(std::uint32_t id) noexcept {
    return CapnpErrorKind(Tag::InvalidSegmentId, id);
  }

  [[nodiscard]] constexpr Tag tag() const noexcept { return tag_; }

  // The number a kind carries; empty for the four general kinds.
  [[nodiscard]] constexpr std::optional<std::uint32_t> value() const noexcept {
    switch (tag_) {
      case Tag::Failed:
      case Tag::Overloaded:
      case Tag::Disconnected:
      case Tag::Unimplemented:
        return std::nullopt;
      case Tag::MessageTooLarge:
      case Tag::TooManySegments:
      case Tag::InvalidSegmentId:
        return value_;
    }
    std::unreachable();
  }

 private:
  constexpr CapnpErrorKind(Tag tag, std::uint32_t value) noexcept : tag_(tag), value_(value) {}

  Tag tag_;
  std::uint32_t value_;
};

// Writes the kind's name as in `Tag`, followed for a kind that carries a number by the number in
// parentheses: `Failed`, `InvalidSegmentId(7)`.
std::ostream& operator<<(std::ostream& out, CapnpErrorKind kind);

// A Cap'n Proto error: its kind and an owned free-text detail.
struct [[nodiscard]] CapnpError {
  CapnpErrorKind kind;
  std::string detail;
};

// Writes `CapnpError { kind: K, detail: "D" }`, K by the rendering of `CapnpErrorKind`.
std::ostream& operator<<(std::ostream& out, const CapnpError& error);

// A UTF-8 decoding error: the input is valid up to `valid_prefix` bytes, then holds an invalid
// sequence of `invalid_length` bytes, or, when `invalid_length` is empty, ends inside a sequence
// that more input could have completed.
struct [[nodiscard]] Utf8Error {
  std::size_t valid_prefix = 0;
  std::optional<std::uint8_t> invalid_length;
};

// Writes `Utf8Error { valid_prefix: P, invalid_length: L }` with L a number or `unknown`.
std::ostream& operator<<(std::ostream& out, Utf8Error error);

// An enumerant number that the Cap'n Proto schema does not define.
struct NotInSchema {
  std::uint16_t value = 0;
};

// Writes `NotInSchema(N)`, N in decimal.
std::ostream& operator<<(std::ostream& out, NotInSchema value);

// An error of the ELF object-file reader: one of its static messages.
struct [[nodiscard]] ElfError {
  zol_text::StaticText message;
};

// Writes `ElfError("M")`.
std::ostream& operator<<(std::ostream& out, ElfError error);

}  // namespace zol_platform
