/*
 * Tests the printer registry's text form and its file handling. write_registry_data produces one
 * fixed pretty-printed text. read_registry_data reads that text back, along with object or array
 * forms and unknown fields, and rejects bad input with a message that carries a line position.
 * load_registry turns a missing, unreadable or malformed printers.json into an empty registry and
 * leaves the old bytes on disk until the first save through modify copies them aside.
 * save_registry replaces the file whole, so a failed write leaves the old content and no stray
 * file, and CapturedLogs pins the exact log lines each path writes.
 */
#include "printers/registry.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "logging/capture.hpp"
#include "support/temp_dir.hpp"

namespace dovrel::printers {
namespace {

using logging::testing::CapturedLogs;
using test::read_file;
using test::TempDir;
using test::write_file;

// Two fixed entries, one per target kind. The USB label carries quotes, so the written text shows
// how they are escaped.
const PrinterEntry kTcp{"8d7f4c1e-1111-4a2b-9c3d-000000000001", "receipt", "Front till",
                        TcpTarget{"192.168.1.50", 9100}};
const PrinterEntry kUsb{"8d7f4c1e-2222-4a2b-9c3d-000000000002", "kitchen", "Kitchen \"hot\" pass",
                        UsbTarget{"EPSON TM-T20"}};

// Pins the exact bytes: two-space indent, keys in id, role, label, target order, the target's type
// key first, and no trailing newline. An empty list still writes the printers key with [].
TEST(RegistryFile, IsWrittenInThePrettyFormExactly) {
  EXPECT_EQ(write_registry_data({}), "{\n  \"printers\": []\n}");
  EXPECT_EQ(write_registry_data({kTcp}),
            "{\n"
            "  \"printers\": [\n"
            "    {\n"
            "      \"id\": \"8d7f4c1e-1111-4a2b-9c3d-000000000001\",\n"
            "      \"role\": \"receipt\",\n"
            "      \"label\": \"Front till\",\n"
            "      \"target\": {\n"
            "        \"type\": \"tcp\",\n"
            "        \"host\": \"192.168.1.50\",\n"
            "        \"port\": 9100\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");
  // Each quote in the label is written as \" inside the JSON string, so the C++ literal needs
  // three backslashes per quote.
  EXPECT_EQ(write_registry_data({kUsb}),
            "{\n"
            "  \"printers\": [\n"
            "    {\n"
            "      \"id\": \"8d7f4c1e-2222-4a2b-9c3d-000000000002\",\n"
            "      \"role\": \"kitchen\",\n"
            "      \"label\": \"Kitchen \\\"hot\\\" pass\",\n"
            "      \"target\": {\n"
            "        \"type\": \"usb\",\n"
            "        \"queue_name\": \"EPSON TM-T20\"\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(RegistryFile, WrittenTextReadsBackTheSameList) {
  // The third entry has empty strings and port 0, so the round trip must keep empty fields and the
  // lowest port as they are.
  const PrinterList list{kTcp, kUsb, {"", "", "", TcpTarget{"::1", 0}}};
  auto read = read_registry_data(write_registry_data(list));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, list);
}

// A one-entry document template. The % marks where doc_with_target splices in the target text.
constexpr std::string_view kEntry = R"({"id":"i","role":"r","label":"l","target":%})";

std::string doc_with_target(std::string_view target) {
  std::string entry(kEntry);
  // Only the first % is replaced, and kEntry holds exactly one.
  entry.replace(entry.find('%'), 1, target);
  return R"({"printers":[)" + entry + "]}";
}

// Each case is a document paired with an error fragment, or with an empty fragment when it must
// read. Entries and targets may be objects in any key order or positional arrays, a top-level
// array [[]] reads as an empty list, and unknown keys at any level are ignored. Ports must be
// integers from 0 to 65535, type tags are lowercase, and duplicate or missing fields are rejected.
TEST(RegistryFile, ReadingRules) {
  struct Case {
    std::string text;
    std::string_view error_part;  // empty: the document reads
  };
  const Case cases[] = {
      {R"({"printers":[]})", ""},
      {R"([[]])", ""},
      {R"({"printers":[["i","r","l",["tcp","h",1]]]})", ""},
      {R"({"printers":[["i","r","l",["usb","Q"]]]})", ""},
      {doc_with_target(R"({"port":0,"host":"","type":"tcp"})"), ""},
      {R"({"v":2,"printers":[{"id":"i","x":[{}],"role":"r","label":"l",)"
       R"("target":{"type":"usb","queue_name":"q","extra":{"a":null}}}],"y":null})",
       ""},
      {doc_with_target(R"({"type":"tcp","host":"h","port":70000})"),
       "invalid value: integer `70000`, expected u16"},
      {doc_with_target(R"({"type":"tcp","host":"h","port":-1})"), "expected u16"},
      {doc_with_target(R"({"type":"tcp","host":"h","port":9100.0})"), "invalid type"},
      {doc_with_target(R"({"type":"TCP","host":"h","port":1})"), "unknown variant `TCP`"},
      {doc_with_target(R"({"host":"h","port":1})"), "missing field `type`"},
      {doc_with_target(R"({"type":"tcp","type":"tcp","host":"h","port":1})"),
       "duplicate field `type`"},
      {doc_with_target(R"({"type":"usb","host":"h"})"), "missing field `queue_name`"},
      {doc_with_target(R"({"type":"usb","queue_name":null})"), "invalid type: null"},
      {doc_with_target(R"(["tcp","h"])"), "invalid length 2"},
      {doc_with_target(R"("tcp")"), "invalid type"},
      {R"({"printers":[{"id":"i","role":"r","target":{"type":"usb","queue_name":"q"}}]})",
       "missing field `label`"},
      {R"({"printers":[{"id":"i","id":"j","role":"r","label":"l",)"
       R"("target":{"type":"usb","queue_name":"q"}}]})",
       "duplicate field `id`"},
      {R"({"printers":[],"printers":[]})", "duplicate field `printers`"},
      {R"({"printers":null})", "invalid type: null"},
      {R"({})", "missing field `printers`"},
      {R"({"printers":[]} {})", "parse error"},
      {R"({"printers":[],"junk":[1,2,}]})", "parse error"},
  };
  for (const Case& c : cases) {
    auto read = read_registry_data(c.text);
    if (c.error_part.empty()) {
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().find(c.error_part), std::string::npos)
          << c.text << " gave: " << read.error();
      // Every rejection, parse errors included, must carry a line position.
      EXPECT_NE(read.error().find("line "), std::string::npos) << read.error();
    }
  }
}

// A missing file gives an empty registry whose path is dir/printers.json, and no file is created.
// The log holds exactly the starting-empty info line and the count line.
TEST(LoadRegistry, MissingFileStartsEmptyAndCreatesNothing) {
  TempDir dir;
  CapturedLogs logs;
  auto registry = load_registry(dir.path());
  EXPECT_TRUE(registry->snapshot().empty());
  EXPECT_EQ(registry->path(), dir / "printers.json");
  EXPECT_FALSE(std::filesystem::exists(dir / "printers.json"));
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The log target and message are matched verbatim, so changing either wording breaks this check.
  EXPECT_NE(lines[0].find(" INFO dovrel_print_agent_lib::printers::registry: no existing printer "
                          "registry, starting empty path=" +
                          (dir / "printers.json").string()),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("loaded printer registry count=0"), std::string::npos) << lines[1];
}

// A file that parses but breaks a rule logs a warning with the reader's error, then the same two
// lines as a missing file. Its bytes stay on disk unchanged.
TEST(LoadRegistry, MalformedFileStartsEmptyAndStaysOnDiskUntilTheNextSave) {
  TempDir dir;
  const std::string bad = doc_with_target(R"({"type":"TCP","host":"h","port":1})");
  write_file(dir / "printers.json", bad);
  CapturedLogs logs;
  auto registry = load_registry(dir.path());
  EXPECT_TRUE(registry->snapshot().empty());
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" WARN dovrel_print_agent_lib::printers::registry: printer registry file "
                          "was unreadable, starting fresh error=unknown variant `TCP`"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("no existing printer registry, starting empty"), std::string::npos);
  EXPECT_NE(lines[2].find("count=0"), std::string::npos);
  EXPECT_EQ(read_file(dir / "printers.json"), bad);
}

// Text that is not UTF-8 is treated like a missing file: no warning, only the no-existing-registry
// line.
TEST(LoadRegistry, InvalidUtf8CountsAsNoFileWithoutAWarning) {
  TempDir dir;
  write_file(dir / "printers.json", "{\"printers\":[\xff]}");
  CapturedLogs logs;
  EXPECT_TRUE(load_registry(dir.path())->snapshot().empty());
  EXPECT_EQ(logs.count("WARN"), 0u);
  EXPECT_EQ(logs.count("no existing printer registry"), 1u);
}

// A path that exists but cannot be read as a file also falls back to empty, without a warning.
TEST(LoadRegistry, AFileThatCannotBeReadCountsAsNoFile) {
  TempDir dir;
  // Opens, but every read fails (EISDIR).
  std::filesystem::create_directory(dir / "printers.json");
  CapturedLogs logs;
  auto registry = load_registry(dir.path());
  EXPECT_TRUE(registry->snapshot().empty());
  EXPECT_EQ(logs.count("WARN"), 0u);
  EXPECT_EQ(logs.count("no existing printer registry, starting empty"), 1u);
  EXPECT_EQ(logs.count("loaded printer registry count=0"), 1u);
}

// Every file in the directory but printers.json itself.
std::vector<std::filesystem::path> files_beside(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> others;
  // Scans the parent directory, so the result includes any copies or temporary files written
  // beside printers.json.
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    if (entry.path() != path)
      others.push_back(entry.path());
  }
  return others;
}

// Runs two cases: a parse failure, where port 91000 overflows u16, and non-UTF-8 text. In both,
// loading writes nothing, and the first save copies the old bytes to a printers.json.unreadable-*
// file before replacing printers.json. Only the parse failure warns, and its warning already names
// the copy path.
TEST(LoadRegistry, AnUnreadableFileIsCopiedAsideBeforeTheFirstSaveOverIt) {
  struct Case {
    std::string what;
    std::string content;
    bool warned;
  };
  const std::vector<Case> cases{
      {"a typo",
       R"({"printers":[{"id":"a","role":"receipt","label":"Till",)"
       R"("target":{"type":"tcp","host":"h","port":91000}}]})",
       true},
      {"not UTF-8", "{\"printers\":[\xff]}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir / "printers.json";
    write_file(path, c.content);
    CapturedLogs logs;
    auto registry = load_registry(dir.path());
    EXPECT_EQ(read_file(path), c.content);
    EXPECT_TRUE(files_beside(path).empty()) << "nothing is written before a change";

    // The save runs inside modify's callback, and the copy is made during that first save.
    ASSERT_TRUE(registry->modify([&](PrinterList& printers) {
      printers.push_back(kTcp);
      return registry->save(printers);
    }));
    const auto copies = files_beside(path);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), c.content);
    // Only the prefix of the copy's name is pinned; whatever follows unreadable- is not checked.
    EXPECT_TRUE(copies[0].filename().string().starts_with("printers.json.unreadable-"))
        << copies[0];
    // The replaced file must hold exactly what write_registry_data produces for the new list.
    EXPECT_EQ(read_file(path), write_registry_data({kTcp}));
    EXPECT_EQ(logs.count("kept a copy of the unreadable printer registry file path=" +
                         copies[0].string()),
              1u);
    if (c.warned) {
      EXPECT_EQ(logs.count("printer registry file was unreadable, starting fresh error="), 1u);
      EXPECT_EQ(logs.count(" copy_at_first_change=" + copies[0].string()), 1u)
          << "the warning names the copy that the first change makes";
    }

    // Later saves write over the agent's own file: no further copy.
    ASSERT_TRUE(registry->modify([&](PrinterList& printers) { return registry->save(printers); }));
    EXPECT_EQ(files_beside(path).size(), 1u);
  }
}

// A file the agent could read is saved over without any copy.
TEST(LoadRegistry, AReadableFileIsSavedOverWithoutACopy) {
  TempDir dir;
  const auto path = dir / "printers.json";
  ASSERT_TRUE(save_registry(path, {kUsb}));
  auto registry = load_registry(dir.path());
  ASSERT_TRUE(registry->modify([&](PrinterList& printers) { return registry->save(printers); }));
  EXPECT_TRUE(files_beside(path).empty());
}

// The copy path is taken from the load warning. A file placed there first makes the copy fail with
// EEXIST (os error 17), and the save stops before touching printers.json.
TEST(LoadRegistry, ACopyThatCannotBeMadeFailsTheSaveAndKeepsTheFile) {
  TempDir dir;
  const auto path = dir / "printers.json";
  write_file(path, "{ not json");
  CapturedLogs logs;
  auto registry = load_registry(dir.path());
  // Whatever already has the copy's name is never overwritten.
  const std::string warning = logs.lines().at(0);
  constexpr std::string_view kCopyField = " copy_at_first_change=";
  // Taking the substring to the end works only because copy_at_first_change is the last field on
  // the warning's line.
  const std::string copy = warning.substr(warning.find(kCopyField) + kCopyField.size());
  write_file(copy, "someone else's");

  const Status saved = registry->modify([&](PrinterList& printers) {
    printers.push_back(kTcp);
    return registry->save(printers);
  });
  ASSERT_FALSE(saved);
  // The error text is the OS message followed by the errno in parentheses.
  EXPECT_EQ(saved.error(), "File exists (os error 17)");
  EXPECT_EQ(read_file(path), "{ not json");
  EXPECT_EQ(read_file(copy), "someone else's");
}

// Duplicate ids are kept as separate entries, and find returns the first match, compared
// case-sensitively. Extra keys are dropped on save, yet the read-back list still equals the loaded
// one.
TEST(LoadRegistry, HandEditedFileWithExtrasAndDuplicatesLoads) {
  TempDir dir;
  write_file(dir / "printers.json",
             R"({"printers":[)"
             R"({"id":"same","role":"receipt","label":"first","note":"x",)"
             R"("target":{"port":9100,"type":"tcp","host":"a","comment":[1]}},)"
             R"({"id":"same","role":"receipt","label":"second","target":["usb","Q"]}]})");
  CapturedLogs logs;
  auto registry = load_registry(dir.path());
  ASSERT_EQ(registry->snapshot().size(), 2u);
  EXPECT_EQ(registry->find("same")->label, "first");
  EXPECT_FALSE(registry->find("SAME"));
  EXPECT_EQ(logs.count("loaded printer registry count=2"), 1u);

  ASSERT_TRUE(save_registry(registry->path(), registry->snapshot()));
  const std::string saved = read_file(registry->path());
  EXPECT_EQ(saved.find("note"), std::string::npos);
  EXPECT_EQ(saved.find("comment"), std::string::npos);
  EXPECT_EQ(*read_registry_data(saved), registry->snapshot());
}

TEST(SaveRegistry, WritesTheWholeListAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto path = dir / "printers.json";
  write_file(path, std::string(10000, 'x'));  // a longer old file is replaced, not overlaid
  ASSERT_TRUE(save_registry(path, {}));
  EXPECT_EQ(read_file(path), "{\n  \"printers\": []\n}");
  ASSERT_TRUE(save_registry(path, {kTcp, kUsb}));
  EXPECT_EQ(read_file(path), write_registry_data({kTcp, kUsb}));
  // Counting directory entries catches any temporary file left next to printers.json.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// The file size limit makes the write of the new content fail part-way, as a full disk would.
class FileSizeLimit {
 public:
  // Saves the current limits and ignores SIGXFSZ, so an over-limit write fails with EFBIG instead
  // of killing the test process. It then lowers only the soft limit.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Restores the saved limit first, then the earlier SIGXFSZ disposition.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit saved_{};
  // Holds the SIGXFSZ disposition that was in place before, to put back on destruction.
  sighandler_t previous_handler_;
};

// The limit is the old file's size plus 10 bytes, so fifty USB entries cannot fit. The save fails
// with errno 27, and the old text remains the only file.
TEST(SaveRegistry, AFailedSaveLeavesTheOldFileWhole) {
  TempDir dir;
  const auto path = dir / "printers.json";
  ASSERT_TRUE(save_registry(path, {kTcp}));
  const std::string before = read_file(path);

  PrinterList many(50, kUsb);
  Status saved;
  {
    // The inner scope lifts the limit before the test reads the file again.
    FileSizeLimit limit(before.size() + 10);
    saved = save_registry(path, many);
  }
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "File too large (os error 27)");
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// A missing parent directory fails with ENOENT. A directory at the target path fails with EISDIR,
// is left in place, and nothing else is created beside it.
TEST(SaveRegistry, ReturnsTheSystemTextOfTheFailingStep) {
  TempDir dir;
  auto missing_dir = save_registry(dir / "gone" / "printers.json", {});
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error(), "No such file or directory (os error 2)");

  std::filesystem::create_directory(dir / "printers.json");
  auto onto_directory = save_registry(dir / "printers.json", {});
  ASSERT_FALSE(onto_directory);
  EXPECT_EQ(onto_directory.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "printers.json"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace dovrel::printers
