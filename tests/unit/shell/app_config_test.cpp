/*
 * Checks the application context that build_app_context assembles from the embedded pages, their
 * script hashes and the app's command names. It covers the identity and package fields, the single
 * main window, the content policy with its per-page script hash, the compressed page set and how
 * serve_page decodes it, the default icon, the updater plug-in settings and the injected bridge
 * script. Every AppConfig test reads one shared context from built_in and never changes it; the
 * broken page set is a copy. Script hashing over LF line ends and strict semantic-version parsing
 * are also tested on small inputs of their own.
 */
#include "shell/app_config.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/commands.hpp"
#include "config/build_settings.hpp"
#include "shell/embedded_pages.hpp"
#include "shell/page_scripts.hpp"
#include "support/temp_dir.hpp"

namespace dovrel::shell {
namespace {

const AppContext& built_in() {
  // A function-local static is built on the first call and then shared by all tests. Handing out a
  // const reference keeps any test from changing what a later one sees, whatever order the tests
  // run in.
  static const AppContext context =
      build_app_context(embedded_page_set(), embedded_script_hashes(), app::command_names());
  return context;
}

TEST(AppConfig, CarriesTheIdentityAndPackageInformation) {
  const AppContext& context = built_in();
  EXPECT_EQ(context.config.product_name, "dovrel-print-agent");
  EXPECT_EQ(context.config.version, "0.1.0");
  // The parsed version must agree with the version text on the line above: "0.1.0" gives 0, 1, 0.
  EXPECT_EQ(context.config.semantic_version, (SemanticVersion{0, 1, 0}));
  EXPECT_EQ(context.config.identifier, "com.dovrel.printagent");
  EXPECT_EQ(context.package.name, "dovrel-print-agent");
  EXPECT_EQ(context.package.version, (SemanticVersion{0, 1, 0}));
  EXPECT_EQ(context.package.authors, "Dovrel");
  EXPECT_EQ(context.package.description,
            "Dovrel Print Agent — silent ESC/POS printing bridge for the Dovrel web app");
  EXPECT_EQ(
      context.config.bundle_icons,
      (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                "icons/icon.icns", "icons/icon.ico"}));
}

TEST(AppConfig, HasExactlyTheMainWindowWithItsSizeLimitsAndStates) {
  const AppContext& context = built_in();
  ASSERT_EQ(context.config.windows.size(), 1u);
  const WindowConfig& w = context.config.windows.front();
  // window looks a window up by its label and returns a pointer into windows, so it must equal the
  // address of the stored entry; an unknown label gives null.
  EXPECT_EQ(context.window("main"), &w);
  EXPECT_EQ(context.window("other"), nullptr);
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Dovrel Print Agent");
  EXPECT_EQ(w.width, 560.0);
  EXPECT_EQ(w.height, 760.0);
  EXPECT_EQ(w.min_width, 480.0);
  EXPECT_EQ(w.min_height, 560.0);
  // None of maximum size, position or centring is set, so the window has no upper size limit and
  // opens wherever the platform puts it.
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y || w.center);
  EXPECT_TRUE(w.visible && w.focus && w.resizable && w.decorations && w.closable && w.minimizable &&
              w.maximizable && w.shadow);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.skip_taskbar);
}

TEST(AppConfig, ThePolicyIsOneTextInItsOrderAndPagesGetTheScriptHash) {
  const AppContext& context = built_in();
  const std::string expected =
      "default-src 'self' dovrel:; connect-src 'self'; img-src 'self' dovrel: data:; "
      "script-src 'self'; style-src 'self'; object-src 'none'; frame-ancestors 'none'; "
      "base-uri 'none'; form-action 'self'";
  // policy_text joins the directives with "; " in the fixed order shown, with no trailing
  // separator.
  EXPECT_EQ(policy_text(context.config.content_policy), expected);

  // One hash serves every page. per_page holds an entry for "/index.html" that lists no hashes of
  // its own.
  ASSERT_EQ(context.script_hashes.all_pages.size(), 1u);
  const std::string& hash = context.script_hashes.all_pages.front();
  EXPECT_EQ(context.script_hashes.per_page.size(), 1u);
  ASSERT_TRUE(context.script_hashes.per_page.contains("/index.html"));
  EXPECT_TRUE(context.script_hashes.per_page.at("/index.html").empty());
  // For a page, the shared hash is added to script-src straight after 'self'; every other
  // directive stays as in the plain policy text.
  EXPECT_EQ(
      policy_text_for_page(context.config.content_policy, context.script_hashes, "/index.html"),
      "default-src 'self' dovrel:; connect-src 'self'; img-src 'self' dovrel: data:; "
      "script-src 'self' " +
          hash +
          "; style-src 'self'; object-src 'none'; "
          "frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
}

TEST(AppConfig, TheScriptHashIsTheDigestOfThePageScriptsLfText) {
  const std::string& hash = built_in().script_hashes.all_pages.front();
  // 53 characters: 8 for "'sha256-", 44 for the base64 form of a 32-byte SHA-256 digest (which
  // ends in "="), and 1 for the closing quote.
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='"));
  const std::string script = test::read_file(std::string(DOVREL_UI_DIR) + "/pairing.js");
  ASSERT_FALSE(script.empty());
  // The hash is taken over the LF-normalised file. A checkout with CRLF or CR line ends therefore
  // hashes to the same value as the embedded script.
  EXPECT_EQ(hash, script_hash_source(with_lf_line_ends(script)));
}

TEST(ScriptHash, IsTakenOverLfLineEnds) {
  // Known digest: SHA-256 of "a\nb\n".
  EXPECT_EQ(script_hash_source("a\nb\n"), "'sha256-kRFp3arxRq/1OfWMJsSJrzuJLf8P4oPBwmTGWuWqWaI='");
  // CRLF pairs, lone CRs and a mix of both all become single LFs.
  for (const char* text : {"a\r\nb\r\n", "a\rb\r", "a\r\nb\n"})
    EXPECT_EQ(with_lf_line_ends(text), "a\nb\n") << text;
  // "\r\r\n\n" splits as a lone CR, a CRLF pair and an LF; each becomes one LF, so the result has
  // three.
  EXPECT_EQ(with_lf_line_ends("\r\r\n\n"), "\n\n\n");
}

TEST(AppConfig, TheEmbeddedPagesAreTheUiFilesStoredCompressed) {
  const PageSet& pages = built_in().pages;
  std::set<std::string> keys;
  std::size_t stored = 0, raw = 0;
  // Each file must be Brotli-encoded, and its decoded bytes must equal the on-disk file with LF
  // line ends, which shows pages are stored in LF form.
  for (const auto& file : pages.files) {
    keys.insert(file.key);
    EXPECT_EQ(file.encoding, PageFile::Encoding::Brotli);
    stored += file.stored.size();
    raw += file.size;
    const auto served = serve_page(pages, file.key);
    ASSERT_TRUE(served) << served.error();
    const std::string on_disk =
        with_lf_line_ends(test::read_file(std::string(DOVREL_UI_DIR) + file.key));
    EXPECT_EQ(std::string(served->bytes.begin(), served->bytes.end()), on_disk) << file.key;
  }
  EXPECT_EQ(keys, (std::set<std::string>{"/index.html", "/styles.css", "/pairing.js"}));
  // Only the totals are compared: compression must shrink the set as a whole, not necessarily
  // every single file.
  EXPECT_LT(stored, raw);
}

TEST(PageSet, ServesExactKeysWithTheirTypeAndRefusesBrokenStreams) {
  const PageSet& pages = built_in().pages;
  struct Case {
    const char* key;
    const char* type;
  };
  // The content type follows the extension, and each one carries a UTF-8 charset.
  for (const Case& c : {Case{"/index.html", "text/html; charset=utf-8"},
                        Case{"/styles.css", "text/css; charset=utf-8"},
                        Case{"/pairing.js", "text/javascript; charset=utf-8"}}) {
    const auto page = serve_page(pages, c.key);
    ASSERT_TRUE(page) << c.key;
    EXPECT_EQ(page->content_type, c.type);
  }
  // Keys match exactly. A missing leading slash, a trailing slash, a change of case, the root, the
  // empty key and a ".." path are all refused, with no path normalisation.
  for (const char* key : {"index.html", "/index.html/", "/INDEX.HTML", "/", "", "/../index.html"})
    EXPECT_FALSE(serve_page(pages, key)) << key;

  // A stream cut short, and one whose recorded size is wrong, do not decode.
  PageSet broken = pages;
  PageFile& file = broken.files.front();
  // Keeps only the first half of the compressed stream, so decoding runs out of input.
  file.stored = file.stored.first(file.stored.size() / 2);
  EXPECT_FALSE(serve_page(broken, file.key));
  broken = pages;
  // The stream is intact but the recorded size is one too large. The decoded length is checked
  // against size, so this still fails.
  broken.files.front().size += 1;
  EXPECT_FALSE(serve_page(broken, broken.files.front().key));
}

TEST(AppConfig, TheDefaultIconIsA16By16RgbaPicture) {
  const auto& icon = built_in().default_window_icon;
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 16u);
  EXPECT_EQ(icon->height, 16u);
  // 16 × 16 pixels × 4 bytes (R, G, B, A) = 1024 bytes.
  EXPECT_EQ(icon->rgba.size(), 1024u);
  // Transparent corners around an opaque body of several colours.
  EXPECT_EQ(icon->rgba[3], 0);
  // (16 * 8 + 8) * 4 + 3 = 547 is the alpha byte of the pixel at row 8, column 8, near the middle,
  // which must be fully opaque.
  EXPECT_EQ(icon->rgba[(16 * 8 + 8) * 4 + 3], 0xff);
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i < icon->rgba.size(); i += 4)
    colours.insert(icon->rgba[i] << 24 | icon->rgba[i + 1] << 16 | icon->rgba[i + 2] << 8 |
                   icon->rgba[i + 3]);
  EXPECT_GE(colours.size(), 4u);
}

TEST(AppConfig, CarriesTheUpdaterSettingsAndTheGlobalPageScripts) {
  const AppContext& context = built_in();
  ASSERT_EQ(context.config.plugins.size(), 1u);
  // The ASSERT on size 1 does not prove the key is "updater"; at throws rather than inserting if
  // it is absent.
  const nlohmann::json& updater = context.config.plugins.at("updater");
  EXPECT_EQ(updater,
            (nlohmann::json{{"pubkey", std::string(config::kUpdaterPublicKey.substr(0, 152))},
                            {"windows", {{"installMode", "passive"}}}}));
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_TRUE(context.config.global_page_interface);
  ASSERT_FALSE(context.global_scripts.empty());
  // The bridge script must be the first global script. It must contain both the __DOVREL__ name
  // and kBridgeHandlerName.
  EXPECT_EQ(context.global_scripts.front(), bridge_script());
  EXPECT_NE(bridge_script().find("__DOVREL__"), std::string_view::npos);
  EXPECT_NE(bridge_script().find(kBridgeHandlerName), std::string_view::npos);
}

TEST(SemanticVersion, ReadsOnlyThreePlainNumbers) {
  EXPECT_EQ(parse_semantic_version("0.1.0"), (SemanticVersion{0, 1, 0}));
  EXPECT_EQ(parse_semantic_version("10.20.30"), (SemanticVersion{10, 20, 30}));
  // Refused in turn: empty text, fewer or more than three parts, a leading zero, a non-digit, an
  // empty part, a sign, trailing space, a pre-release suffix, a "v" prefix and an eleven-digit
  // component.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1..3", "-1.2.3", "1.2.3 ",
                          "1.2.3-beta", "v1.2.3", "99999999999.0.0"})
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

}  // namespace
}  // namespace dovrel::shell
