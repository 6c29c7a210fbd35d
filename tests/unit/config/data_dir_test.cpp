#include "config/data_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace dovrel::config {
namespace {

namespace fs = std::filesystem;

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
  for (const std::optional<std::string>& xdg_value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/data")}) {
    test::TempDir root;
    test::ScopedEnv xdg("XDG_DATA_HOME", xdg_value);
    test::ScopedEnv home("HOME", (root / "home").string());
    const fs::path dir = app_data_dir();
    EXPECT_EQ(dir, root / "home" / ".local" / "share" / "com.dovrel.printagent");
    EXPECT_TRUE(fs::is_directory(dir));
  }
}

TEST(AppDataDir, TakesWhateverStandsThereAsPresent) {
  test::TempDir root;
  test::write_file(root / "com.dovrel.printagent", "not a directory");
  EXPECT_EQ(app_data_dir(root.path()), root / "com.dovrel.printagent");
  EXPECT_EQ(test::read_file(root / "com.dovrel.printagent"), "not a directory");
}

TEST(AppDataDir, StopsTheProgramWithoutABaseOrWhenCreationFails) {
  test::TempDir root;
  {
    test::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    test::ScopedEnv home("HOME", std::nullopt);
    EXPECT_DEATH(app_data_dir(), "app data dir should be resolvable on a supported OS");
  }
  {
    test::ScopedEnv xdg("XDG_DATA_HOME", "");
    test::ScopedEnv home("HOME", "");
    EXPECT_DEATH(app_data_dir(), "app data dir should be resolvable on a supported OS");
  }
  // A file in the way of a parent: the directory cannot be made.
  test::write_file(root / "file", "");
  test::ScopedEnv xdg("XDG_DATA_HOME", (root / "file" / "share").string());
  EXPECT_DEATH(app_data_dir(), "should be able to create the app data dir");
}

}  // namespace
}  // namespace dovrel::config
