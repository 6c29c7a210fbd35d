/*
 * Support for the display tests. A global gtest environment first writes a private desktop whose
 * default mailto and https handler records URLs, then starts GTK on the main thread. spin_until
 * turns the GLib main loop until a condition holds, and eval_json relies on it to wait for
 * WebKit's asynchronous script callback. SilentListener is a loopback socket that accepts
 * connections but never answers. ShellUnderTest builds a GtkApp from test or built-in pages and
 * opens its windows; its destructor turns the loop briefly.
 */
#include "display_support.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "shell/embedded_pages.hpp"
#include "support/temp_dir.hpp"

namespace dovrel::shell::test {

namespace {

using Clock = std::chrono::steady_clock;

// GTK belongs to the first thread that opens the display: the test's main thread. GLib
// reads the desktop's folders once, so the test's desktop is set up before.
class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    make_desktop();
    const auto display = gtk::init_gtk();
    ASSERT_TRUE(display) << display.error();
  }

  // The function-local static makes the directory once and keeps it for the whole run;
  // opened_urls_file also resolves against it.
  static const dovrel::test::TempDir& desktop() {
    static const dovrel::test::TempDir dir;
    return dir;
  }

 private:
  // A default handler for mail and web links that records what it is given.
  static void make_desktop() {
    const auto& dir = desktop();
    const auto apps = dir / "data" / "applications";
    std::filesystem::create_directories(apps);
    std::filesystem::create_directories(dir / "config");
    const auto handler = dir / "record-url";
    // The handler script appends its first argument and a newline to opened_urls_file.
    dovrel::test::write_file(
        handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_urls_file().string() + "'\n");
    // owner_all includes execute permission, which the desktop entry's Exec line needs.
    std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
    // The entry claims the mailto and https schemes; %u passes it the URL.
    dovrel::test::write_file(
        apps / "record-url.desktop",
        "[Desktop Entry]\nType=Application\nName=Record URL\nExec=" + handler.string() +
            " %u\nMimeType=x-scheme-handler/mailto;x-scheme-handler/https;\n");
    // mimeapps.list makes that entry the default for both schemes, and the XDG variables below
    // point GLib at these folders.
    dovrel::test::write_file(dir / "config" / "mimeapps.list",
                             "[Default Applications]\nx-scheme-handler/mailto=record-url.desktop\n"
                             "x-scheme-handler/https=record-url.desktop\n");
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  }
};

// Registration during static initialisation makes gtest run SetUp before the first test.
const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

}  // namespace

std::filesystem::path opened_urls_file() {
  return DisplayEnvironment::desktop() / "opened.txt";
}

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // A timer keeps the loop from sleeping past the deadline when nothing else happens.
  const guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // done is checked before the first iteration, so a condition that already holds returns without
  // turning the loop.
  bool held = done();
  while (!held && Clock::now() < deadline) {
    // This iteration blocks until some source is ready; the 10 ms tick bounds each wait.
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  // The timer is removed so it does not keep waking the loop after the return.
  g_source_remove(tick);
  return held;
}

void spin_for(std::chrono::milliseconds time) {
  const auto until = Clock::now() + time;
  // The time-out is one second longer than the wait, so the elapsed time ends the spin rather than
  // the time-out: 20 ms gives a 1020 ms limit.
  spin_until([&] { return Clock::now() >= until; }, time + std::chrono::seconds(1));
}

std::string eval_json(WebKitWebView* view, const std::string& script) {
  if (view == nullptr)
    return "error: no web view";
  // The callback fills this through the data pointer; spin_until below waits until it has.
  struct Outcome {
    std::optional<std::string> text;
  } outcome;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          // Both a script that threw and a failed evaluation come back as text starting "error: ".
          out->text = std::string("error: ") + (error != nullptr ? error->message : "unknown");
          if (error != nullptr)
            g_error_free(error);
          return;
        }
        // undefined has no JSON form, so it is spelled out. Other values are serialised with no
        // indentation.
        if (jsc_value_is_undefined(value)) {
          out->text = "undefined";
        } else {
          gchar* json = jsc_value_to_json(value, 0);
          out->text = json != nullptr ? json : "undefined";
          g_free(json);
        }
        g_object_unref(value);
      },
      &outcome);
  if (!spin_until([&] { return outcome.text.has_value(); }))
    return "error: the script did not finish";
  return *outcome.text;
}

SilentListener::SilentListener() {
  // The socket is non-blocking, so accept4 in connected() returns at once when nothing is pending.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The zeroed port asks the kernel for a free one; getsockname then reads back which port it
  // chose.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on a loopback port");
  port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() {
  ::close(fd_);
}

bool SilentListener::connected() const {
  // Accepted connections are closed at once; the only result is whether one was pending.
  const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0)
    return false;
  ::close(peer);
  return true;
}

bool SilentListener::requested(std::chrono::milliseconds wait) const {
  const auto deadline = Clock::now() + wait;
  std::vector<int> peers;
  bool got_bytes = false;
  while (!got_bytes && Clock::now() < deadline) {
    // Every pending connection is accepted non-blocking, so the recv below returns at once rather
    // than waiting.
    for (int peer; (peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
      peers.push_back(peer);
    for (int peer : peers) {
      char byte = 0;
      // MSG_PEEK checks for a byte without consuming it.
      got_bytes = got_bytes || ::recv(peer, &byte, 1, MSG_PEEK) == 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int peer : peers)
    ::close(peer);
  return got_bytes;
}

// The string_views in files point into texts_, which is filled first and lives as long as this
// object.
ShellUnderTest::ShellUnderTest(Options options) : texts_(std::move(options.pages)) {
  std::vector<std::pair<std::string_view, std::string_view>> files;
  for (const auto& [key, text] : texts_)
    files.emplace_back(key, text);
  gtk::GtkAppParts parts;
  parts.context =
      options.built_in_pages
          ? build_app_context(embedded_page_set(), embedded_script_hashes(), app::command_names())
          : build_app_context(plain_page_set(files), {}, app::command_names());
  auto& scripts = parts.context.global_scripts;
  // first_scripts go ahead of the shell's own global scripts, so they run first in every page.
  scripts.insert(scripts.begin(), options.first_scripts.begin(), options.first_scripts.end());
  parts.command_handler = std::move(options.handler);
  parts.opener = options.opener;
  parts.instance = std::move(options.instance);
  parts.on_second_instance = std::move(options.on_second_instance);
  app_ = std::make_unique<gtk::GtkApp>(std::move(parts));
  const auto opened = app_->open_windows();
  // A failure to open the windows is recorded as a test failure, but construction still completes.
  if (!opened)
    ADD_FAILURE() << opened.error();
}

ShellUnderTest::~ShellUnderTest() {
  app_.reset();
  // Lets the windows' destruction finish before the next test opens its own.
  spin_for(std::chrono::milliseconds(20));
}

bool ShellUnderTest::wait_ready() const {
  return spin_until([&] { return eval("window.testReady === true") == "true"; });
}

}  // namespace dovrel::shell::test
