#include "linked.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <zol_runner/checks.hpp>
#include <zol_text/quoted.hpp>

#include "sink.hpp"

namespace zol_runner::detail {
namespace {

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

// A linked check with its name beside it: sorting reads each descriptor once, then only these.
struct Named {
  std::string_view name;
  const CheckDescriptor* check;
};

// Sorts `named` by name: by the eight bytes of each name that follow the prefix all names share,
// as one big-endian number (a shorter name padded with zeros), which orders two names as their
// bytes do unless the numbers are equal; only names of equal numbers are then compared as texts.
// The numbers are sorted a byte at a time (a stable radix sort, which passes over a byte that all
// share): thousands of names such as "scope::check_00042" cost a few passes over an array and no
// comparison of texts.
void sort_by_keys(std::vector<Named>& named) {
  const std::string_view first = named.front().name;
  std::size_t shared = first.size();
  for (const Named& entry : named) {
    const std::string_view name = entry.name.substr(0, shared);
    shared = static_cast<std::size_t>(
        std::mismatch(name.begin(), name.end(), first.begin()).first - name.begin());
  }
  struct Keyed {
    std::uint64_t key;
    const Named* entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(named.size());
  for (const Named& entry : named) {
    const std::string_view rest = entry.name.substr(shared, sizeof(std::uint64_t));
    std::array<unsigned char, sizeof(std::uint64_t)> bytes{};
    std::memcpy(bytes.data(), rest.data(), rest.size());
    std::uint64_t key = 0;
    for (const unsigned char byte : bytes) {
      key = key << 8U | byte;
    }
    keyed.push_back({key, &entry});
  }
  std::vector<Keyed> sorted(keyed.size());
  for (unsigned shift = 0; shift < 64; shift += 8) {
    std::array<std::size_t, 256> starts{};
    for (const Keyed& entry : keyed) {
      ++starts[(entry.key >> shift) & 0xFFU];
    }
    if (std::find(starts.begin(), starts.end(), keyed.size()) != starts.end()) {
      continue;
    }
    std::size_t start = 0;
    for (std::size_t& bucket : starts) {
      start += std::exchange(bucket, start);
    }
    for (const Keyed& entry : keyed) {
      sorted[starts[(entry.key >> shift) & 0xFFU]++] = entry;
    }
    keyed.swap(sorted);
  }
  for (auto same = keyed.begin(); same != keyed.end();) {
    const auto end = std::find_if(same, keyed.end(),
                                  [&](const Keyed& entry) { return entry.key != same->key; });
    std::sort(same, end, [](const Keyed& left, const Keyed& right) {
      return left.entry->name < right.entry->name;
    });
    same = end;
  }
  std::vector<Named> ordered;
  ordered.reserve(named.size());
  for (const Keyed& entry : keyed) {
    ordered.push_back(*entry.entry);
  }
  named.swap(ordered);
}

}  // namespace

std::vector<const CheckDescriptor*> in_name_order(std::span<const CheckDescriptor* const> linked) {
  // A compiler that aligned an entry past the one before would leave zeros between them.
  std::vector<Named> named;
  named.reserve(linked.size());
  for (const CheckDescriptor* check : linked) {
    if (check != nullptr) {
      named.push_back({check->name, check});
    }
  }
  const auto before = [](const Named& left, const Named& right) { return left.name < right.name; };
  // One object file's checks, or checks written in order of name, come in one run: in order, or
  // reversed as g++ emits a file's checks when it optimises.
  if (!std::is_sorted(named.begin(), named.end(), before)) {
    std::reverse(named.begin(), named.end());
    if (!std::is_sorted(named.begin(), named.end(), before)) {
      sort_by_keys(named);
    }
  }
  std::vector<const CheckDescriptor*> checks;
  checks.reserve(named.size());
  for (const Named& entry : named) {
    checks.push_back(entry.check);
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
