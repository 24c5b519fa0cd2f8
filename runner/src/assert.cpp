#include <zol_runner/assert.hpp>
#include <zol_runner/check.hpp>

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <ostream>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <zol_text/quoted.hpp>

namespace zol_runner {
namespace detail {

struct RecordedFailures {
  struct Record {
    std::string message;
    std::source_location where;
  };
  std::vector<Record> records;
};

namespace {

// Where this thread's checks record their failures: the innermost Expectations alive on it.
thread_local Expectations* current_expectations = nullptr;

// "FILE:LINE", as the reports show a failure's place.
std::string place(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line());
}

// The name of `type` as C++ writes it, when the ABI can tell.
std::string type_name(const std::type_info& type) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

}  // namespace

Expectations::Expectations() noexcept
    : previous_(std::exchange(current_expectations, this)) {}

Expectations::~Expectations() { current_expectations = previous_; }

void Expectations::record(std::string message, std::source_location where) {
  if (!recorded_) {
    recorded_ = std::make_unique<RecordedFailures>();
  }
  recorded_->records.push_back({std::move(message), where});
}

// The first record's message, then each later record after its place: with the first record's
// place before it, as the reports put it, every failure reads with its own.
void Expectations::conclude() const {
  if (!recorded_) {
    return;
  }
  const auto& records = recorded_->records;
  std::string message = records.front().message;
  for (std::size_t i = 1; i < records.size(); ++i) {
    message += "\nfailed at " + place(records[i].where) + ":\n" + records[i].message;
  }
  throw AssertionFailure(std::move(message), records.front().where, /*unconditional=*/true);
}

void Expectations::conclude_after_throw() const {
  if (!recorded_) {
    throw;
  }
  try {
    throw;
  } catch (const AssertionFailure& failure) {
    recorded_->records.push_back({failure.message(), failure.where()});
  } catch (...) {
    // An exception has no place of its own: it goes on the last line, after the failures.
    recorded_->records.back().message += "\nthen the check threw " + current_exception_text();
  }
  conclude();
  std::unreachable();
}

std::string current_exception_text() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::string text = type != nullptr ? type_name(*type) : "an unknown exception";
  try {
    throw;
  } catch (const std::exception& exception) {
    std::ostringstream what;
    what << ": " << zol_text::Quoted{exception.what()};
    text += std::move(what).str();
  } catch (...) {  // NOLINT(bugprone-empty-catch): anything else has only its type to show
  }
  return text;
}

std::string throw_message(std::string_view expression, std::string_view what,
                          std::string_view threw) {
  std::string message = "assertion `";
  message.append(expression).append(" throws ").append(what).append("` failed\n  threw: ");
  message.append(threw);
  return message;
}

void render_text(std::ostream& out, std::string_view text) { out << zol_text::Quoted{text}; }

}  // namespace detail

// Out of line so that every assertion site stays small; the throw is the one way a check fails.
void fail(std::string message, std::source_location where) {
  throw AssertionFailure(std::move(message), where);
}

void record_failure(std::string message, std::source_location where) {
  if (detail::current_expectations == nullptr) {
    fail(std::move(message), where);
  }
  detail::current_expectations->record(std::move(message), where);
}

}  // namespace zol_runner
