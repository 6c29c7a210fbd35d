// The shell as a whole program (the demo executable), seen from outside the way the X
// server, a later start and a desktop panel see it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"

namespace dovrel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dovrel::test::ChildProcess;
using dovrel::test::run_command;

constexpr const char* kDemo = DOVREL_SHELL_DEMO;
constexpr const char* kWatcher = DOVREL_SNI_WATCHER;

// A runtime directory of the test's own, so that its agents meet no other.
class Runtime {
 public:
  Runtime() { fs::permissions(dir_.path(), fs::perms::owner_all); }
  std::string env() const { return "XDG_RUNTIME_DIR=" + dir_.path().string(); }
  const fs::path& path() const { return dir_.path(); }

 private:
  dovrel::test::TempDir dir_;
};

std::unique_ptr<ChildProcess> start_demo(const Runtime& runtime) {
  auto demo = std::make_unique<ChildProcess>(ChildProcess::Options{{kDemo}, {runtime.env()}, {}});
  EXPECT_TRUE(demo->wait_for_line("setup", 30s)) << demo->transcript();
  return demo;
}

// The value of "Name: value" in a tool's output.
std::string field(const std::string& output, const std::string& name) {
  std::smatch match;
  if (std::regex_search(output, match, std::regex(name + ":\\s*(.*)")))
    return match[1];
  return {};
}

TEST(ShellProcess, TheWindowHasItsTitleSizeAndLimitsOnTheDisplay) {
  Runtime runtime;
  auto demo = start_demo(runtime);
  // GTK gives its hidden leader window the same name: the one on show is the window. A
  // search that meets a window while it is mapped or replaced fails with BadWindow: again.
  dovrel::test::CommandOutput found;
  EXPECT_TRUE(dovrel::test::eventually([&] {
    found = run_command({"xdotool", "search", "--onlyvisible", "--name", "^Dovrel Print Agent$"});
    return found.exit_code == 0;
  }));
  ASSERT_EQ(found.exit_code, 0) << found.output;
  std::string id = found.output.substr(0, found.output.find('\n'));
  const auto info = run_command({"xwininfo", "-id", id});
  ASSERT_EQ(info.exit_code, 0) << info.output;
  EXPECT_EQ(field(info.output, "Width"), "560") << info.output;
  EXPECT_EQ(field(info.output, "Height"), "760") << info.output;
  EXPECT_EQ(field(info.output, "Map State"), "IsViewable") << info.output;
  const auto hints = run_command({"xprop", "-id", id, "WM_NORMAL_HINTS"});
  EXPECT_NE(hints.output.find("minimum size: 480 by 560"), std::string::npos) << hints.output;
  EXPECT_EQ(hints.output.find("maximum size"), std::string::npos) << hints.output;
  const auto focus = run_command({"xdotool", "getwindowfocus", "getwindowname"});
  EXPECT_EQ(focus.output, "Dovrel Print Agent\n");
}

TEST(ShellProcess, ASecondStartHandsOverBeforeItNeedsADisplayAndEndsWithZero) {
  Runtime runtime;
  auto agent = start_demo(runtime);
  dovrel::test::TempDir elsewhere;
  // Without a display or a bus: the hand-over happens before either would be needed.
  ChildProcess second(ChildProcess::Options{{kDemo, "--from", "a second start"},
                                            {runtime.env(), "DISPLAY", "DBUS_SESSION_BUS_ADDRESS"},
                                            elsewhere.path().string()});
  const auto code = second.wait_exit(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(second.transcript(), "dovrel-print-agent: handed over to the running agent (process " +
                                     std::to_string(agent->pid()) + ")\n");

  const auto line = agent->wait_for_line("second_instance", 10s);
  ASSERT_TRUE(line) << agent->transcript();
  EXPECT_EQ(nlohmann::json::parse(*line),
            (nlohmann::json{{"cwd", elsewhere.path().string()},
                            {"second_instance", {kDemo, "--from", "a second start"}}}));
  // The running agent is unchanged and still answers the next one.
  ChildProcess third(ChildProcess::Options{{kDemo}, {runtime.env()}, {}});
  EXPECT_EQ(third.wait_exit(10s), 0);
  EXPECT_TRUE(agent->wait_for_line("second_instance", 10s));
  EXPECT_FALSE(agent->wait_exit(0ms));
}

TEST(ShellProcess, AnExitAskedForFromAnotherThreadEndsTheProcessWithItsCode) {
  Runtime runtime;
  ChildProcess demo(
      ChildProcess::Options{{kDemo}, {runtime.env(), "DOVREL_SHELL_DEMO_EXIT_FROM_THREAD=7"}, {}});
  EXPECT_EQ(demo.wait_exit(30s), 7) << demo.transcript();
  EXPECT_NE(demo.transcript().find("setup"), std::string::npos) << demo.transcript();
  // Its clean-up removed the socket, so the next start finds nothing to take over.
  EXPECT_FALSE(fs::exists(runtime.path() /
                          ("com.dovrel.printagent-" + std::to_string(::getuid()) + ".sock")));
}

struct MenuEntry {
  int id;
  std::string label;
};

// The items of a com.canonical.dbusmenu layout as gdbus prints it.
std::vector<MenuEntry> menu_entries(const std::string& layout) {
  std::vector<MenuEntry> entries;
  const std::regex child(R"(<\((\d+), \{([^}]*)\})");
  const std::regex label(R"('label': <'([^']*)'>)");
  for (auto it = std::sregex_iterator(layout.begin(), layout.end(), child);
       it != std::sregex_iterator(); ++it) {
    const std::string props = (*it)[2];
    std::smatch text;
    std::regex_search(props, text, label);
    entries.push_back({std::stoi((*it)[1]), text.size() > 1 ? text[1].str() : ""});
  }
  return entries;
}

TEST(ShellTray, APanelSeesTheIndicatorWithItsMenuAndItsItemsReachTheHandler) {
  ChildProcess watcher(ChildProcess::Options{{"/usr/bin/python3", kWatcher}, {}, {}});
  ASSERT_TRUE(watcher.wait_for_line("ready", 20s)) << watcher.transcript();
  Runtime runtime;
  auto demo = start_demo(runtime);
  const auto registered = watcher.wait_for_line("registered", 20s);
  ASSERT_TRUE(registered) << watcher.transcript() << "\n--- the shell:\n" << demo->transcript();
  std::smatch where;
  ASSERT_TRUE(std::regex_search(*registered, where, std::regex(R"(registered (\S+) (\S+))")));
  const std::string bus = where[1], path = where[2];
  EXPECT_EQ(path, "/org/ayatana/NotificationItem/com_dovrel_printagent");

  // gdbus prints strings in the locale's character set: UTF-8, whatever the user's locale.
  const auto gdbus = [&](std::vector<std::string> rest) {
    std::vector<std::string> argv{"env",       "LC_ALL=C.UTF-8", "gdbus", "call",
                                  "--session", "--dest",         bus,     "--object-path"};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return run_command(argv);
  };
  const auto property = [&](const std::string& name) {
    return gdbus({path, "--method", "org.freedesktop.DBus.Properties.Get",
                  "org.kde.StatusNotifierItem", name});
  };

  // The indicator has no tooltip of its own: the text is its title.
  EXPECT_EQ(property("Title").output, "(<'Dovrel Print Agent — starting up'>,)\n");
  EXPECT_EQ(property("Status").output, "(<'Active'>,)\n");
  std::smatch icon;
  const std::string icon_name = property("IconName").output;
  ASSERT_TRUE(std::regex_search(icon_name, icon, std::regex(R"(<'([^']+)'>)"))) << icon_name;
  const fs::path icon_file = icon[1].str();
  const std::string png = dovrel::test::read_file(icon_file);
  ASSERT_GE(png.size(), 24u) << icon_file;
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x10\0\0\0\x10", 8));  // 16 by 16

  const auto layout = gdbus(
      {path + "/Menu", "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
  ASSERT_EQ(layout.exit_code, 0) << layout.output;
  const auto entries = menu_entries(layout.output);
  ASSERT_EQ(entries.size(), 3u) << layout.output;
  EXPECT_EQ(entries[0].label, "Show Settings");
  EXPECT_EQ(entries[1].label, "Check for Updates");
  EXPECT_EQ(entries[2].label, "Quit Dovrel Print Agent");
  EXPECT_EQ(layout.output.find("'enabled': <false>"), std::string::npos) << layout.output;

  const auto click = [&](const MenuEntry& entry) {
    return gdbus({path + "/Menu", "--method", "com.canonical.dbusmenu.Event",
                  std::to_string(entry.id), "clicked", "<0>", "0"});
  };
  EXPECT_EQ(click(entries[1]).exit_code, 0);
  EXPECT_TRUE(demo->wait_for_line("menu check_updates", 10s)) << demo->transcript();
  // The agent may end before the menu's answer to the click has gone out.
  click(entries[2]);
  EXPECT_TRUE(demo->wait_for_line("menu quit", 10s)) << demo->transcript();
  EXPECT_EQ(demo->wait_exit(10s), 0) << demo->transcript();
  // The shell cleans up what it made: the icon and the socket go with it.
  EXPECT_FALSE(fs::exists(icon_file));
}

}  // namespace
}  // namespace dovrel::shell
