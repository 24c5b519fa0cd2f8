// The output file on real paths: what each kind of path gets, that nothing replaces the old file
// before `commit`, that nothing is left beside it, and the step each refusal names.
#include <zol_system/output_file.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zol_system::OutputFile;

// A fresh folder of its own for each test, removed afterwards.
class Scratch : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zol-output-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  [[nodiscard]] std::string path(std::string_view name) const { return (folder_ / name).string(); }

  static void put(const std::string& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The names in `folder` (the scratch folder by default), sorted.
  [[nodiscard]] std::vector<std::string> names(const std::optional<fs::path>& folder = {}) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder.value_or(folder_))) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  fs::path folder_;
};

std::string failure_of(const zol_system::SystemError& error) {
  return std::string(error.operation.view()) + ": " + std::to_string(error.number);
}

TEST_F(Scratch, ReplacesARegularFileOnlyOnCommit) {
  const std::string target = path("frames");
  put(target, "old contents, longer than the new");
  struct stat status {};
  ASSERT_EQ(::stat(target.c_str(), &status), 0);
  const ino_t old_inode = status.st_ino;
  auto file = OutputFile::open(target);
  ASSERT_TRUE(file.has_value()) << failure_of(file.error());
  EXPECT_TRUE(file->replacing());
  ASSERT_TRUE(file->write(std::string_view("new")).has_value());
  // The output is in a hidden temporary beside the target, which is as it was.
  const std::vector<std::string> meanwhile = names();
  ASSERT_EQ(meanwhile.size(), 2U);
  EXPECT_TRUE(meanwhile[0].starts_with(".frames.tmp-")) << meanwhile[0];
  EXPECT_EQ(contents(target), "old contents, longer than the new");

  ASSERT_TRUE(file->commit().has_value());
  EXPECT_EQ(contents(target), "new");
  ASSERT_EQ(::stat(target.c_str(), &status), 0);
  EXPECT_NE(status.st_ino, old_inode);  // replaced whole, not written over
  EXPECT_EQ(names(), std::vector<std::string>{"frames"});
}

TEST_F(Scratch, AnOutputNotCommittedLeavesNothingBehind) {
  put(path("old"), "old");
  for (const char* name : {"old", "new"}) {
    SCOPED_TRACE(name);
    {
      auto file = OutputFile::open(path(name));
      ASSERT_TRUE(file.has_value()) << failure_of(file.error());
      ASSERT_TRUE(file->write(std::string_view("half of it")).has_value());
      // Moved, as a caller returning it would: the temporary goes with the last holder only.
      OutputFile moved = std::move(*file);
      ASSERT_TRUE(moved.write(std::string_view(" and more")).has_value());
    }
    EXPECT_EQ(names(), std::vector<std::string>{"old"});
    EXPECT_EQ(contents(path("old")), "old");
  }
}

// Each kind of path, made in the scratch folder: whether it is replaced through a temporary, and
// where the bytes land.
TEST_F(Scratch, EachKindOfPathGetsWhatItIs) {
  fs::create_directory(folder_ / "real");
  put(path("real/frames"), "old");
  fs::create_symlink("real/frames", folder_ / "link");
  fs::create_symlink("link", folder_ / "link to link");
  fs::create_symlink("real/new", folder_ / "dangling");
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string pipe_path = "/dev/fd/" + std::to_string(ends[1]);
  put(path("log"), "earlier\n");
  const int log = ::open(path("log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(log, 0);
  const std::string log_path = "/proc/self/fd/" + std::to_string(log);

  struct Row {
    std::string path;
    bool replacing;
    std::function<std::string()> landed;  // where "abc" went, as read back
    std::string expected;
  };
  const Row rows[] = {
      {path("new"), true, [&] { return contents(path("new")); }, "abc"},
      {path("link to link"), true, [&] { return contents(path("real/frames")); }, "abc"},
      {path("dangling"), true, [&] { return contents(path("real/new")); }, "abc"},
      {"/dev/null", false, [] { return std::string("abc"); }, "abc"},
      {pipe_path, false,
       [&] {
         std::string got(3, '\0');
         return ::read(ends[0], got.data(), got.size()) == 3 ? got : "";
       },
       "abc"},
      {log_path, false, [&] { return contents(path("log")); }, "earlier\nabc"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    auto file = OutputFile::open(row.path);
    ASSERT_TRUE(file.has_value()) << failure_of(file.error());
    EXPECT_EQ(file->replacing(), row.replacing);
    ASSERT_TRUE(file->write(std::string_view("abc")).has_value());
    ASSERT_TRUE(file->commit().has_value());
    EXPECT_EQ(row.landed(), row.expected);
  }
  // The links stay links, and no temporary is left in either folder.
  EXPECT_TRUE(fs::is_symlink(folder_ / "link"));
  EXPECT_TRUE(fs::is_symlink(folder_ / "dangling"));
  EXPECT_EQ(names(), (std::vector<std::string>{"dangling", "link", "link to link", "log", "new",
                                               "real"}));
  EXPECT_EQ(names(folder_ / "real"), (std::vector<std::string>{"frames", "new"}));
  ::close(ends[0]);
  ::close(ends[1]);
  ::close(log);
}

TEST_F(Scratch, ARefusalNamesTheStepThatFailed) {
  put(path("file"), "");
  fs::create_directory(folder_ / "folder");
  fs::create_symlink("loop", folder_ / "loop");
  struct Row {
    std::string path;
    std::string failure;
  };
  const Row rows[] = {
      {"", "open output: " + std::to_string(ENOENT)},
      {path("folder"), "open output: " + std::to_string(EISDIR)},
      {path("missing/out"), "open output directory: " + std::to_string(ENOENT)},
      {path("file/out"), "inspect output: " + std::to_string(ENOTDIR)},
      {path("loop"), "follow output symlink: " + std::to_string(ELOOP)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const auto file = OutputFile::open(row.path);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(failure_of(file.error()), row.failure);
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"file", "folder", "loop"}));
}

// With a standard stream closed, a file opened next would take its number, and what is written
// to that stream would go into the file.
TEST_F(Scratch, NeverTakesTheNumberOfAClosedStandardStream) {
  const int saved = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10);
  ASSERT_GE(saved, 0);
  ::close(STDIN_FILENO);
  std::vector<int> descriptors;
  for (const std::string& target : {path("replaced"), std::string("/dev/null")}) {
    auto file = OutputFile::open(target);
    descriptors.push_back(file ? file->descriptor() : -1);
  }
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  for (const int fd : descriptors) {
    EXPECT_GT(fd, STDERR_FILENO);
  }
}

}  // namespace
