#pragma once

// In-process access to the shell on the test's display: the application built from a test
// context, the main loop turned until something holds, and scripts run in a window's page.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/gtk_app.hpp"

namespace dovrel::shell::test {

// The file where the default handler of mailto: and https: links on the test's desktop
// writes each URL it is given, one a line.
std::filesystem::path opened_urls_file();

// Turns the main loop until `done` holds; false when the time-out passes first.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(15));

// Turns the main loop for a while, for checks that something does not happen.
void spin_for(std::chrono::milliseconds time);

// Runs a script in the page and returns its value as JSON text; "error: ..." when it threw.
std::string eval_json(WebKitWebView* view, const std::string& script);

// A listener on a free loopback port that answers nothing.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  std::uint16_t port() const { return port_; }
  // Whether any connection has arrived.
  bool connected() const;
  // Whether any connection has sent a byte of a request within `wait`.
  bool requested(std::chrono::milliseconds wait) const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The application on a page set of the test's own: `pages` are keys and texts, kept alive
// here.
class ShellUnderTest {
 public:
  struct Options {
    std::vector<std::pair<std::string, std::string>> pages;
    CommandHandler handler;
    bool opener = true;
    // The executable's own page set in place of `pages`.
    bool built_in_pages = false;
    // Run in every page before the shell's own scripts.
    std::vector<std::string> first_scripts;
    // The single-instance claim this application holds, and what a second start calls.
    std::unique_ptr<PrimaryInstance> instance;
    SecondInstanceCallback on_second_instance;
  };

  explicit ShellUnderTest(Options options);
  ~ShellUnderTest();

  gtk::GtkApp& app() { return *app_; }
  WebKitWebView* view() const { return app_->web_view("main"); }
  GtkWindow* window() const { return app_->gtk_window("main"); }
  // The page's value of a script, as JSON text.
  std::string eval(const std::string& script) const { return eval_json(view(), script); }
  // Waits until the page's script has set window.testReady.
  bool wait_ready() const;

 private:
  std::vector<std::pair<std::string, std::string>> texts_;
  std::unique_ptr<gtk::GtkApp> app_;
};

}  // namespace dovrel::shell::test
