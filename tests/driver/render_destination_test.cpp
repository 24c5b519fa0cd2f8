// What rendering does to its destination: it allocates nothing of its own, and a destination that
// fails stops it and keeps its failure for the caller. Building the errors that take their payload
// over allocates nothing either.
//
// This program replaces the global operator new to count allocations, so it is kept apart from the
// other tests, whose sanitizer runs keep the sanitizer's own allocator checks.
#include <zol_driver/driver_error.hpp>
#include <zol_package/package_error.hpp>
#include <zol_platform/errors.hpp>
#include <zol_text/quoted.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

std::atomic<std::size_t> allocations{0};

void* counted_allocation(std::size_t size, std::size_t alignment) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
  void* memory = alignment <= alignof(std::max_align_t) ? std::malloc(size > 0 ? size : 1)
                                                        : std::aligned_alloc(alignment, rounded);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  return memory;
}

}  // namespace

// The default array, nothrow and sized forms all forward to these.
void* operator new(std::size_t size) { return counted_allocation(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return counted_allocation(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

namespace {

using zol_driver::DriverError;
using zol_package::PackageError;
using zol_platform::CapnpError;
using zol_platform::CapnpErrorKind;
using zol_platform::ElfError;
using zol_platform::NotInSchema;
using zol_platform::OsError;
using zol_platform::Utf8Error;

// A destination over a fixed array that accepts `capacity` bytes and then fails, as a full disk
// or a closed pipe does. It never allocates.
class FixedBuffer : public std::streambuf {
 public:
  explicit FixedBuffer(std::size_t capacity) : capacity_(capacity) {}

  [[nodiscard]] std::string_view written() const { return {storage_, size_}; }
  [[nodiscard]] std::size_t calls_after_failure() const { return calls_after_failure_; }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    if (failed_) {
      ++calls_after_failure_;
    }
    std::streamsize taken = 0;
    while (taken < count && size_ < capacity_ && size_ < sizeof storage_) {
      storage_[size_++] = data[taken++];
    }
    failed_ = failed_ || taken < count;
    return taken;
  }

  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
      return traits_type::not_eof(c);
    }
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }

 private:
  char storage_[4096] = {};
  std::size_t size_ = 0;
  std::size_t capacity_;
  bool failed_ = false;
  std::size_t calls_after_failure_ = 0;
};

constexpr std::string_view LONG_TEXT =
    "a long \"text\" with\tescapes, \u00e9, \u4e2d, e\u0301, \x01, \xff and more, past any "
    "small-string buffer";

std::vector<DriverError> one_of_each() {
  std::vector<DriverError> errors;
  errors.push_back(DriverError::io("open device", OsError(ENOENT)));
  errors.push_back(DriverError::io("attach host session", OsError(99999)));
  errors.push_back(DriverError::invalid(LONG_TEXT));
  errors.push_back(DriverError::timeout(LONG_TEXT));
  errors.push_back(DriverError::elf(ElfError{"bad magic"}));
  errors.push_back(DriverError::package(PackageError::capnp(
      CapnpError{CapnpErrorKind::invalid_segment_id(3), std::string(LONG_TEXT)})));
  errors.push_back(DriverError::package(PackageError::io(OsError(EIO))));
  errors.push_back(DriverError::package(PackageError::utf8(Utf8Error{10, std::nullopt})));
  errors.push_back(DriverError::package(PackageError::schema_enum(NotInSchema{9})));
  errors.push_back(DriverError::package(PackageError::invalid(LONG_TEXT)));
  return errors;
}

std::string rendered(const DriverError& error) {
  std::ostringstream out;
  out << error;
  return std::move(out).str();
}

TEST(Rendering, AllocatesNothing) {
  const std::vector<DriverError> errors = one_of_each();
  for (const DriverError& error : errors) {
    FixedBuffer buffer(4096);
    std::ostream out(&buffer);
    const std::size_t before = allocations.load();
    out << error;
    const std::size_t during = allocations.load() - before;

    SCOPED_TRACE(buffer.written());
    EXPECT_EQ(during, 0U);
    EXPECT_TRUE(out.good());
    EXPECT_EQ(buffer.written(), rendered(error));  // the count was taken over the whole rendering
  }
}

// Cutting the destination off at every possible byte: the output must be exactly the first bytes
// of the full rendering, and the failure must be left in the stream for the caller to see.
TEST(Rendering, StopsAtAFailingDestinationAndReportsIt) {
  const std::vector<DriverError> errors = one_of_each();
  for (const DriverError& error : errors) {
    const std::string full = rendered(error);
    SCOPED_TRACE(full);
    for (std::size_t capacity = 0; capacity <= full.size(); ++capacity) {
      FixedBuffer buffer(capacity);
      std::ostream out(&buffer);
      std::ostream& returned = out << error;
      EXPECT_EQ(&returned, &out);
      EXPECT_EQ(buffer.written(), std::string_view(full).substr(0, capacity));
      EXPECT_EQ(out.bad(), capacity < full.size()) << "capacity " << capacity;
      EXPECT_EQ(buffer.calls_after_failure(), 0U) << "capacity " << capacity;
    }
  }
}

// A stream that has already failed gets nothing written and stays failed.
TEST(Rendering, WritesNothingToAStreamThatHasFailed) {
  FixedBuffer buffer(4096);
  std::ostream out(&buffer);
  out.setstate(std::ios::failbit);
  out << DriverError::invalid("x") << zol_text::Quoted{"y"};
  EXPECT_EQ(buffer.written(), "");
  EXPECT_TRUE(out.fail());
}

// The factories that take a payload over must move it, never copy it.
TEST(Construction, TakingPayloadsOverAllocatesNothing) {
  CapnpError capnp{CapnpErrorKind::failed(), std::string(LONG_TEXT)};
  PackageError inner = PackageError::invalid(LONG_TEXT);

  const std::size_t before = allocations.load();
  DriverError io = DriverError::io("open device", OsError(ENOENT));
  DriverError elf = DriverError::elf(ElfError{"bad magic"});
  PackageError from_capnp = PackageError::capnp(std::move(capnp));
  PackageError utf8 = PackageError::utf8(Utf8Error{1, 2});
  PackageError schema_enum = PackageError::schema_enum(NotInSchema{3});
  PackageError os = PackageError::io(OsError(EIO));
  DriverError package = DriverError::package(std::move(inner));
  DriverError moved = std::move(package);
  EXPECT_EQ(allocations.load() - before, 0U);

  // The counter does count: the owned-text factories are the ones that allocate.
  DriverError invalid = DriverError::invalid(LONG_TEXT);
  EXPECT_GT(allocations.load() - before, 0U);
}

}  // namespace
