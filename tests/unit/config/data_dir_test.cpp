/*
 * Tests that app_data_dir finds its base in XDG_DATA_HOME or HOME, creates the directory, and
 * stops the program when there is no base or creation fails. It also tests that
 * tighten_private_files takes group and other access from a directory and from the files the
 * predicate accepts. Each test works inside a TempDir. ScopedEnv and ScopedUmask change the
 * environment and the umask only until the end of their scope, so the cases do not affect one
 * another.
 */
#include "config/data_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"

namespace dovrel::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The permission bits of the entry itself, not of what a link points at.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits, so a directory whose st_mode is 040700 gives 0700.
  return info.st_mode & 07777;
}

TEST(AppDataDir, UsesXdgDataHomeAndCreatesMissingParents) {
  test::TempDir root;
  test::ScopedEnv xdg("XDG_DATA_HOME", (root / "a" / "b").string());
  test::ScopedEnv home("HOME", (root / "home").string());
  const fs::path dir = app_data_dir();
  EXPECT_EQ(dir, root / "a" / "b" / "com.dovrel.printagent");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(root / "home"));
}

TEST(AppDataDir, FallsBackToHomeWhenXdgDataHomeIsUnsetEmptyOrRelative) {
  // The three values are unset (nullopt), empty and relative, and each must be passed over in
  // favour of HOME.
  for (const std::optional<std::string>& xdg_value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/data")}) {
    // A fresh TempDir for each case stops a directory made by one case from satisfying the next.
    test::TempDir root;
    test::ScopedEnv xdg("XDG_DATA_HOME", xdg_value);
    test::ScopedEnv home("HOME", (root / "home").string());
    const fs::path dir = app_data_dir();
    EXPECT_EQ(dir, root / "home" / ".local" / "share" / "com.dovrel.printagent");
    EXPECT_TRUE(fs::is_directory(dir));
  }
}

TEST(AppDataDir, IsMadeTheUsersAloneWhateverTheUmaskAndItsParentsAsUsual) {
  test::TempDir root;
  // Under umask 022 a plain mkdir gives 0755. The test expects 0700 on the app directory itself
  // and 0755 (0777 & ~022) on the parent it had to create.
  const test::ScopedUmask umask(022);
  const fs::path dir = app_data_dir(root / "share");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(root / "share"), 0755u);
}

TEST(AppDataDir, TakesWhateverStandsThereAsPresent) {
  test::TempDir root;
  // A regular file holds the app directory's name. The call returns that path and leaves the
  // file's content unchanged.
  test::write_file(root / "com.dovrel.printagent", "not a directory");
  EXPECT_EQ(app_data_dir(root.path()), root / "com.dovrel.printagent");
  EXPECT_EQ(test::read_file(root / "com.dovrel.printagent"), "not a directory");
}

TEST(AppDataDir, StopsTheProgramWithoutABaseOrWhenCreationFails) {
  test::TempDir root;
  {
    test::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    test::ScopedEnv home("HOME", std::nullopt);
    // EXPECT_DEATH runs the call in a child process and matches the message against what the child
    // writes to stderr.
    EXPECT_DEATH(app_data_dir(), "app data dir should be resolvable on a supported OS");
  }
  {
    // Empty values count as no base at all, just as unset ones do.
    test::ScopedEnv xdg("XDG_DATA_HOME", "");
    test::ScopedEnv home("HOME", "");
    EXPECT_DEATH(app_data_dir(), "app data dir should be resolvable on a supported OS");
  }
  // A file in the way of a parent: the directory cannot be made.
  test::write_file(root / "file", "");
  // The HOME scope has ended here, so only XDG_DATA_HOME is set by the test. Its path runs through
  // a regular file, so the directory cannot be created.
  test::ScopedEnv xdg("XDG_DATA_HOME", (root / "file" / "share").string());
  EXPECT_DEATH(app_data_dir(), "should be able to create the app data dir");
}

TEST(TightenPrivateFiles, TakesOthersAccessFromTheDirectoryAndTheOwnFilesOnly) {
  test::TempDir root;
  const fs::path dir = root / "data";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  struct Entry {
    const char* name;
    mode_t before;
    mode_t after;
  };
  // Own files lose their group and other bits, so 0644 becomes 0600 and 0775 becomes 0700. Files
  // already at 0600 or 0000 stay as they are, and theirs.txt fails the predicate and keeps 0644.
  const std::vector<Entry> files{
      {"own.loose", 0644, 0600},  {"own.exec", 0775, 0700},   {"own.private", 0600, 0600},
      {"own.closed", 0000, 0000}, {"theirs.txt", 0644, 0644},
  };
  for (const Entry& file : files) {
    test::write_file(dir / file.name, "x");
    ::chmod((dir / file.name).c_str(), file.before);
  }
  // What links point at, and a directory of an own name, are not files of the agent's.
  test::write_file(root / "elsewhere", "x");
  ::chmod((root / "elsewhere").c_str(), 0644);
  // The link's name passes the predicate, but its target outside the directory must keep 0644.
  fs::create_symlink(root / "elsewhere", dir / "own.link");
  fs::create_directory(dir / "own.dir");
  ::chmod((dir / "own.dir").c_str(), 0755);

  // The predicate sees only the entry's file name, not its path.
  const auto is_own = [](std::string_view name) { return name.starts_with("own."); };
  // The result lists only what changed: the directory first, then own.exec and own.loose. Entries
  // that were already tight are left out.
  EXPECT_THAT(tighten_private_files(dir, is_own),
              ElementsAre(dir, dir / "own.exec", dir / "own.loose"));
  EXPECT_EQ(mode_of(dir), 0700u);
  for (const Entry& file : files)
    EXPECT_EQ(mode_of(dir / file.name), file.after) << file.name;
  EXPECT_EQ(mode_of(root / "elsewhere"), 0644u);
  EXPECT_EQ(mode_of(dir / "own.dir"), 0755u);

  // Nothing is loose any more.
  EXPECT_THAT(tighten_private_files(dir, is_own), IsEmpty());
}

// The directory is reached through a symlink. The real directory keeps 0755, while the file inside
// is still tightened and reported under the link's path.
TEST(TightenPrivateFiles, ADirectoryReachedThroughALinkKeepsItsModeAndItsFilesAreTightened) {
  test::TempDir root;
  fs::create_directory(root / "real");
  ::chmod((root / "real").c_str(), 0755);
  test::write_file(root / "real" / "own.log", "x");
  ::chmod((root / "real" / "own.log").c_str(), 0644);
  fs::create_directory_symlink(root / "real", root / "data");

  EXPECT_THAT(tighten_private_files(root / "data", [](std::string_view) { return true; }),
              ElementsAre(root / "data" / "own.log"));
  EXPECT_EQ(mode_of(root / "real"), 0755u);
  EXPECT_EQ(mode_of(root / "real" / "own.log"), 0600u);
}

TEST(TightenPrivateFiles, AMissingDirectoryOrAFileInItsPlaceIsLeftAlone) {
  test::TempDir root;
  test::write_file(root / "file", "x");
  ::chmod((root / "file").c_str(), 0644);
  const auto all = [](std::string_view) { return true; };
  // A missing directory gives an empty list rather than an error.
  EXPECT_THAT(tighten_private_files(root / "missing", all), IsEmpty());
  // A regular file passed as the directory is neither changed nor reported.
  EXPECT_THAT(tighten_private_files(root / "file", all), IsEmpty());
  EXPECT_EQ(mode_of(root / "file"), 0644u);
}

}  // namespace
}  // namespace dovrel::config
