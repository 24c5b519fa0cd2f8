// The self-check's table, read as the runner reads it, against the source the checks are written in.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "selfcheck.hpp"

namespace {

// Compares the self-check's table with fixed expectations and with the source text on disk. One
// test pins the names and their order, another the fields of each descriptor, and the last reads
// the file a descriptor names, through this helper, and cuts the check's name out of it by line
// and column.
std::vector<std::string> source_lines(std::string_view relative_path) {
  std::ifstream in(std::string(ZOL_SOURCE_ROOT) + "/" + std::string(relative_path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

TEST(CheckTable, HoldsTheChecksInAscendingByteOrderOfName) {
  const auto table = selfcheck::check_table();
  // Fatal, since the lines below index the first two entries.
  ASSERT_EQ(table.size(), 2U);
  EXPECT_EQ(table[0]->name, "tests::decodes_every_zol21_exception_type");
  EXPECT_EQ(table[1]->name, "tests::framing_marks_final_packet");
  for (std::size_t i = 1; i < table.size(); ++i) {
    EXPECT_LT(table[i - 1]->name, table[i]->name);
  }
}

TEST(CheckTable, EveryDescriptorIsAPlainUnitCheckThatRuns) {
  for (const zol_runner::CheckDescriptor* check : selfcheck::check_table()) {
    SCOPED_TRACE(check->name);
    EXPECT_FALSE(check->ignored);
    EXPECT_FALSE(check->ignore_message.has_value());
    EXPECT_EQ(check->expected_abort.kind, zol_runner::ExpectedAbort::Kind::No);
    EXPECT_FALSE(check->compile_fail);
    EXPECT_FALSE(check->no_run);
    EXPECT_EQ(check->kind, zol_runner::CheckKind::Unit);
    // Fatal, because std::get throws when the variant holds another alternative.
    ASSERT_TRUE(std::holds_alternative<zol_runner::CheckFunction>(check->function));
    EXPECT_NE(std::get<zol_runner::CheckFunction>(check->function), nullptr);
  }
}

// The position must point at the check's name where it is defined, whatever the compiler.
TEST(CheckTable, SourcePositionsPointAtTheCheckNames) {
  for (const zol_runner::CheckDescriptor* check : selfcheck::check_table()) {
    SCOPED_TRACE(check->name);
    const auto& where = check->source;
    EXPECT_EQ(where.file, "selfcheck/checks.cpp");
    const auto lines = source_lines(where.file);
    ASSERT_GE(where.start_line, 1U);
    // A file that cannot be opened yields no lines, so the test stops here before indexing an
    // empty vector.
    ASSERT_LE(where.start_line, lines.size());
    EXPECT_EQ(where.end_line, where.start_line);
    ASSERT_GE(where.start_column, 1U);
    ASSERT_GT(where.end_column, where.start_column);
    const std::string& line = lines[where.start_line - 1];
    // Columns count from 1 and the end is exclusive: columns 6 to 32 give substr(5, 26), the
    // length of framing_marks_final_packet.
    const std::string name = line.substr(where.start_column - 1, where.end_column - where.start_column);
    EXPECT_EQ("tests::" + name, check->name) << line;
  }
}

}  // namespace
