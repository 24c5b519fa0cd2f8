#include "linked.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>

#include <zol_runner/checks.hpp>
#include <zol_text/quoted.hpp>

#include "sink.hpp"

namespace zol_runner::detail {
namespace {

bool named_before(const CheckDescriptor* left, const CheckDescriptor* right) noexcept {
  return left->name < right->name;
}

// "FILE:LINE" of where `check` is written.
std::string place(const CheckDescriptor& check) {
  return std::string(check.source.file) + ":" + std::to_string(check.source.start_line);
}

// Ends the process before anything runs: one line on stderr, after the program's name.
[[noreturn]] void refuse(std::string_view problem_after_name) {
  const std::span<char* const> arguments = recorded_arguments();
  std::string_view program = arguments.empty() ? "checks" : arguments.front();
  program.remove_prefix(program.rfind('/') + 1);  // npos + 1 is 0
  ErrorStream err;
  err << program << ": " << problem_after_name << '\n';
  err.flush();
  std::exit(FAILURE_STATUS);
}

}  // namespace

std::vector<const CheckDescriptor*> in_name_order(std::span<const CheckDescriptor* const> linked) {
  // A compiler that aligned an entry past the one before would leave zeros between them.
  std::vector<const CheckDescriptor*> checks;
  checks.reserve(linked.size());
  std::copy_if(linked.begin(), linked.end(), std::back_inserter(checks),
               [](const CheckDescriptor* check) { return check != nullptr; });
  // Where each run ends: ascending, or strictly descending and turned round.
  std::vector<std::size_t> ends;
  for (std::size_t start = 0; start < checks.size();) {
    std::size_t end = start + 1;
    if (end < checks.size() && named_before(checks[end], checks[start])) {
      while (end < checks.size() && named_before(checks[end], checks[end - 1])) {
        ++end;
      }
      std::reverse(checks.begin() + static_cast<std::ptrdiff_t>(start),
                   checks.begin() + static_cast<std::ptrdiff_t>(end));
    } else {
      while (end < checks.size() && !named_before(checks[end], checks[end - 1])) {
        ++end;
      }
    }
    ends.push_back(end);
    start = end;
  }
  // Runs merged two by two, from one buffer into the other, until one is left.
  std::vector<const CheckDescriptor*> other(ends.size() > 1 ? checks.size() : 0);
  while (ends.size() > 1) {
    std::vector<std::size_t> merged;
    merged.reserve(ends.size() / 2 + 1);
    std::size_t start = 0;
    for (std::size_t i = 0; i < ends.size(); i += 2) {
      const std::size_t middle = ends[i];
      const std::size_t end = i + 1 < ends.size() ? ends[i + 1] : middle;
      const auto at = [](auto& v, std::size_t n) { return v.begin() + static_cast<std::ptrdiff_t>(n); };
      std::merge(at(checks, start), at(checks, middle), at(checks, middle), at(checks, end),
                 at(other, start), named_before);
      merged.push_back(end);
      start = end;
    }
    checks.swap(other);
    ends = std::move(merged);
  }
  return checks;
}

std::optional<std::pair<const CheckDescriptor*, const CheckDescriptor*>> first_same_name(
    std::span<const CheckDescriptor* const> ordered) {
  const auto same = std::adjacent_find(
      ordered.begin(), ordered.end(),
      [](const CheckDescriptor* left, const CheckDescriptor* right) {
        return left->name == right->name;
      });
  if (same == ordered.end()) {
    return std::nullopt;
  }
  const CheckDescriptor* first = *same;
  const CheckDescriptor* second = *std::next(same);
  const auto written = [](const CheckDescriptor* check) {
    return std::tuple(check->source.file, check->source.start_line);
  };
  if (written(second) < written(first)) {
    std::swap(first, second);
  }
  return std::pair(first, second);
}

void run_linked_checks(std::span<const CheckDescriptor* const> linked) {
  if (linked.empty()) {
    refuse("no check is linked into the program: a static library of checks must be linked whole");
  }
  const std::vector<const CheckDescriptor*> table = in_name_order(linked);
  if (const auto same = first_same_name(table)) {
    std::ostringstream problem;
    problem << "two checks are named " << zol_text::Quoted{same->first->name} << ": "
            << place(*same->first) << " and " << place(*same->second);
    refuse(problem.view());
  }
  run_static(table);
}

[[noreturn]] void fixture_not_built(std::string_view fixture, std::source_location where) {
  std::string message = "fixture `" + std::string(fixture) + "` failed to build: ";
  try {
    throw;
  } catch (const AssertionFailure& failure) {
    throw AssertionFailure(message + failure.message(), failure.where());
  } catch (...) {
    throw AssertionFailure(message + "it threw " + current_exception_text(), where);
  }
}

}  // namespace zol_runner::detail
