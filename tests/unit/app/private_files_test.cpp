// The agent's files hold receipts and the log of what it did: under the usual umask they
// are made the user's alone, and what an earlier run left open to others is closed at the
// next start. Each start runs in a process of its own (logging starts once per process),
// with the set-up sequence's own data directory, logging and job database.

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/agent.hpp"
#include "logging/logger.hpp"
#include "runtime/runtime.hpp"
#include "support/memory_secret_store.hpp"
#include "support/other_user.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace dovrel::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

constexpr std::string_view kTightened =
    " INFO dovrel_print_agent_lib: tightened access to private files paths=";

// Starts the agent on the data directory under `base` under the umask 022, saves a printer,
// queues a job and exits once the log is written, leaving the database open as a crash
// would: its write-ahead log and shared memory stay beside it.
[[noreturn]] void start_agent_and_exit(const fs::path& base) {
  ::umask(022);
  const test::ScopedEnv xdg("XDG_DATA_HOME", base.string());
  runtime::Runtime runtime(2, 2);
  AgentOptions options;
  options.secret_store = std::make_unique<test::MemorySecretStore>();
  auto agent = build_agent(runtime, std::move(options));
  if (!agent)
    std::_Exit(2);
  const Status saved = agent->registry->modify([&](printers::PrinterList& list) {
    list.push_back({"p-1", "receipt", "Front", printers::TcpTarget{"127.0.0.1", 9100}});
    return agent->registry->save(list);
  });
  if (!saved)
    std::_Exit(3);
  if (!agent->store->insert_or_existing("p-1", "receipt", std::nullopt, {0x1b, 0x40}, std::nullopt))
    std::_Exit(4);
  std::_Exit(logging::flush_installed_logger(30s) ? 0 : 5);
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::vector<fs::path> log_files(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("dovrel-print-agent.log"))
      files.push_back(entry.path());
  }
  std::ranges::sort(files);  // a test that runs over midnight finds two days
  return files;
}

// The lines of every log file, without their time stamps.
std::vector<std::string> log_lines(const fs::path& dir) {
  std::vector<std::string> lines;
  for (const fs::path& file : log_files(dir)) {
    std::istringstream text(test::read_file(file));
    for (std::string line; std::getline(text, line);)
      lines.push_back(line.substr(line.find(' ') + 1));
  }
  return lines;
}

std::vector<std::string> tightened_lines(const fs::path& dir) {
  std::vector<std::string> lines = log_lines(dir);
  std::erase_if(lines, [](const std::string& line) { return !line.starts_with(kTightened); });
  return lines;
}

class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the agent's own modes are to keep other users out.
    fs::permissions(root_.path(), fs::perms(0755));
  }

  void start() {
    EXPECT_EXIT(start_agent_and_exit(root_.path()), ::testing::ExitedWithCode(0), "");
  }

  // What the agent has made in its data directory by now.
  std::vector<fs::path> files() const {
    std::vector<fs::path> made{dir_ / "print_queue.sqlite3", dir_ / "print_queue.sqlite3-shm",
                               dir_ / "print_queue.sqlite3-wal", dir_ / "printers.json"};
    for (const fs::path& log : log_files(dir_))
      made.push_back(log);
    return made;
  }

  test::TempDir root_;
  const fs::path dir_ = root_ / "com.dovrel.printagent";
};

TEST_F(PrivateFiles, AFirstStartUnderTheUsualUmaskMakesTheDirectoryAndEveryFileTheUsersAlone) {
  start();
  EXPECT_EQ(mode_of(dir_), 0700u);
  for (const fs::path& file : files())
    EXPECT_EQ(mode_of(file), 0600u) << file;
  EXPECT_THAT(tightened_lines(dir_), ::testing::IsEmpty());

  if (!test::can_act_as_other_user())
    GTEST_SKIP() << "needs root to try the files as another user";
  const auto unreadable_by_other_user = [this] {
    const std::vector<fs::path> made = files();
    return test::run_as_other_user([&] {
      if (DIR* listing = ::opendir(dir_.c_str())) {
        ::closedir(listing);
        return 10;
      }
      for (std::size_t i = 0; i < made.size(); ++i) {
        if (::open(made[i].c_str(), O_RDONLY) >= 0 || errno != EACCES)
          return 11 + static_cast<int>(i);
      }
      return 0;
    });
  };
  EXPECT_EQ(unreadable_by_other_user(), 0);
  // Each file keeps them out by itself, also where the directory lets them pass.
  fs::permissions(dir_, fs::perms(0711));
  EXPECT_EQ(unreadable_by_other_user(), 0);
}

TEST_F(PrivateFiles, WhatAnEarlierRunLeftOpenIsClosedAtTheNextStartWithOneLineSayingWhich) {
  start();
  // An earlier version's files, made under the umask 022, and a file that is not the agent's.
  const fs::path copy = dir_ / "printers.json.unreadable-20240101T000000Z";
  const fs::path record = dir_ / "unstartable_update";
  const fs::path notes = dir_ / "notes.txt";
  for (const fs::path& path : {copy, record, notes})
    test::write_file(path, "x");
  fs::permissions(dir_, fs::perms(0755));
  std::vector<fs::path> loose = files();
  loose.push_back(copy);
  loose.push_back(record);
  for (const fs::path& path : loose)
    fs::permissions(path, fs::perms(0644));
  fs::permissions(notes, fs::perms(0644));

  start();
  EXPECT_EQ(mode_of(dir_), 0700u);
  for (const fs::path& path : loose)
    EXPECT_EQ(mode_of(path), 0600u) << path;
  EXPECT_EQ(mode_of(notes), 0644u);

  std::ranges::sort(loose);
  std::string paths = dir_.string();
  for (const fs::path& path : loose)
    paths += ", " + path.string();
  EXPECT_THAT(tightened_lines(dir_), ElementsAre(std::string(kTightened) + paths));
  // It comes once logging has begun, after the line naming the directory.
  const auto lines = log_lines(dir_);
  const auto at = std::ranges::find_if(
      lines, [](const std::string& line) { return line.starts_with(kTightened); });
  ASSERT_NE(at, lines.begin());
  EXPECT_THAT(*(at - 1), ::testing::HasSubstr("app data directory ready"));

  // Nothing is open any more: the next start says nothing about it.
  start();
  EXPECT_EQ(tightened_lines(dir_).size(), 1u);
}

}  // namespace
}  // namespace dovrel::app
