#include "core/file_write.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"

namespace dovrel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedUmask;
using test::TempDir;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::StartsWith;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// Runs `body` with files limited to `bytes`, so that a write past it fails part-way as on a
// full disk (EFBIG rather than the signal).
void with_file_size_limit(rlim_t bytes, const std::function<void()>& body) {
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &limited);
  body();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);
}

TEST(WriteFileAtomically, PutsTheWholeContentInPlaceWithTheModeAskedWhateverTheUmask) {
  const struct {
    mode_t umask;
    mode_t mode;
  } cases[] = {{022, 0600}, {077, 0640}, {0277, 0600}, {0, 0750}, {0777, 0711}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "umask " << c.umask << ", mode " << c.mode);
    TempDir dir;
    const fs::path target = dir / "data";
    // A longer old file, of another mode, is replaced rather than written over.
    write_file(target, std::string(10'000, 'x'));
    fs::permissions(target, fs::perms(0644));
    const ScopedUmask umask(c.umask);

    ASSERT_TRUE(write_file_atomically(target, "new content", c.mode, "data."));
    EXPECT_EQ(read_file(target), "new content");
    EXPECT_EQ(mode_of(target), c.mode);
    EXPECT_THAT(names_in(dir.path()), ElementsAre("data"));

    // And where there was no file.
    ASSERT_TRUE(write_file_atomically(dir / "fresh", "", c.mode, ".fresh.new-"));
    EXPECT_EQ(read_file(dir / "fresh"), "");
    EXPECT_EQ(mode_of(dir / "fresh"), c.mode);
  }
}

TEST(WriteFileAtomically, AFailureLeavesTheOldFileOrNoneAndNoNewFile) {
  TempDir dir;
  const fs::path target = dir / "data";
  write_file(target, "old content");
  const std::string larger(4096, 'n');

  // The write breaks off part-way, over an old file and where there was none.
  FileWritten over_old;
  FileWritten over_none;
  with_file_size_limit(100, [&] {
    over_old = write_file_atomically(target, larger, 0600, ".data.new-");
    over_none = write_file_atomically(dir / "absent", larger, 0600, ".absent.new-");
  });
  for (const FileWritten* written : {&over_old, &over_none}) {
    ASSERT_FALSE(*written);
    EXPECT_EQ(written->error().step, FileWriteStep::write);
    EXPECT_EQ(written->error().error, "File too large (os error 27)");
  }
  // The new file was named as asked, beside the target; it is gone now.
  EXPECT_THAT(over_old.error().path, StartsWith((dir / ".data.new-").string()));
  EXPECT_EQ(over_old.error().path.size(), (dir / ".data.new-").string().size() + 6);
  EXPECT_EQ(over_old.error().describe(),
            "cannot write " + over_old.error().path + ": File too large (os error 27)");
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_THAT(names_in(dir.path()), ElementsAre("data"));

  // A directory stands in the target's place: the rename fails.
  fs::create_directory(dir / "taken");
  write_file(dir / "taken" / "inside", "kept");
  const FileWritten onto_directory = write_file_atomically(dir / "taken", "new", 0600, "taken.");
  ASSERT_FALSE(onto_directory);
  EXPECT_EQ(onto_directory.error().step, FileWriteStep::rename);
  EXPECT_THAT(onto_directory.error().path, StartsWith((dir / "taken.").string()));
  EXPECT_EQ(onto_directory.error().describe(), "cannot rename " + onto_directory.error().path +
                                                   " over it: Is a directory (os error 21)");
  EXPECT_EQ(read_file(dir / "taken" / "inside"), "kept");
  EXPECT_THAT(names_in(dir.path()), testing::UnorderedElementsAre("data", "taken"));

  // No directory to make the new file in.
  const FileWritten nowhere = write_file_atomically(dir / "gone" / "data", "new", 0600, "data.");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().step, FileWriteStep::create);
  EXPECT_EQ(nowhere.error().describe(), "cannot create a file in " + (dir / "gone").string() +
                                            ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace dovrel
