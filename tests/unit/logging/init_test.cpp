#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "logging/setup.hpp"
#include "logging/writer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

// The process-wide logger can be installed once per process: every start below runs in a
// forked child process of its own (death-test style) and the parent reads the files it
// left. The parent never starts logging itself.

namespace dovrel::logging {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string all_log_text(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("dovrel-print-agent.log.")) {
      files.push_back(entry.path());
    }
  }
  std::ranges::sort(files);  // a test that runs over midnight finds two days
  std::string text;
  for (const auto& file : files)
    text += test::read_file(file);
  return text;
}

// Starts logging, logs a debug probe and a marker, and exits once the marker is on disk
// (the writer does not wait for queued lines at exit).
[[noreturn]] void start_and_exit(const fs::path& dir, const std::string& marker) {
  init_logging(dir);
  debug("dovrel_print_agent_lib::probe", "debug probe");
  warn("dovrel_print_agent_lib::probe", marker);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (all_log_text(dir).find(marker) != std::string::npos)
      std::exit(0);
    std::this_thread::sleep_for(5ms);
  }
  std::exit(3);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST(InitLogging, StartsWithTheStartLineAndAppendsOnTheNextStart) {
  test::TempDir root;
  const fs::path dir = root / "fresh" / "com.dovrel.printagent";
  // Whatever the environment says about colour, none is written.
  test::ScopedEnv force_colour("CLICOLOR_FORCE", "1");
  test::ScopedEnv term("TERM", "xterm-256color");
  {
    test::ScopedEnv filter(kLogFilterVariable, std::nullopt);
    EXPECT_EXIT(start_and_exit(dir, "first start done"), ::testing::ExitedWithCode(0), "");
  }
  {
    test::ScopedEnv filter(kLogFilterVariable, "dovrel_print_agent_lib=debug");
    EXPECT_EXIT(start_and_exit(dir, "second start done"), ::testing::ExitedWithCode(0), "");
  }

  const std::string text = all_log_text(dir);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  const auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), 5u) << text;
  const std::regex start_line(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z  INFO "
      "dovrel_print_agent_lib::logging: Dovrel Print Agent logging initialized "
      "version=\"0\\.1\\.0\"");
  EXPECT_TRUE(std::regex_match(lines[0], start_line)) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("  WARN dovrel_print_agent_lib::probe: first start done"));
  EXPECT_TRUE(std::regex_match(lines[2], start_line)) << lines[2];
  EXPECT_TRUE(lines[3].ends_with(" DEBUG dovrel_print_agent_lib::probe: debug probe"));
  EXPECT_TRUE(lines[4].ends_with("  WARN dovrel_print_agent_lib::probe: second start done"));
}

TEST(InitLogging, TellsWhatTheDaysFileHeldWhenLoggingBegan) {
  EXPECT_FALSE(starting_day_file().has_value());  // this process never starts logging
  test::TempDir root;
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  test::write_file(root / log_file_name(today), std::string(12'345, 'x'));
  EXPECT_EXIT(
      {
        init_logging(root.path());
        const auto file = starting_day_file();
        // A test that runs over midnight finds the file of the new day empty.
        std::exit(file && (file->bytes == 12'345 || (file->day > today && file->bytes == 0)) ? 0
                                                                                             : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(InitLogging, StopsTheProgramWhenItCannotStart) {
  test::TempDir root;
  EXPECT_DEATH(
      {
        init_logging(root.path());
        init_logging(root.path());
      },
      "Unable to install global subscriber");
  // A file stands where the data directory should be.
  test::write_file(root / "com.dovrel.printagent", "");
  EXPECT_DEATH(init_logging(root / "com.dovrel.printagent"),
               "unable to open the log file .*com\\.dovrel\\.printagent");
}

}  // namespace
}  // namespace dovrel::logging
