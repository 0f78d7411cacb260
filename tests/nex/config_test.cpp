#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "nex/config.h"
#include "nex/databases.h"
#include "nex/errors.h"
#include "nex/session.h"
#include "tests/nex/nex_test_support.h"

namespace nex {
namespace {

using test::EnvGuard;
using test::TempDir;
using test::WriteFile;

// ParseConfig is given text and never reads this path. The path only names the file in messages
// and supplies /etc/nex as the base for relative PATHs.
constexpr char kFile[] = "/etc/nex/nex.ini";

// label names the instantiated case; line is the 1-based line the message must cite.
struct BadConfig {
  const char* label;
  std::string text;
  int line;
  const char* fault;  // must appear in the message after "<file> line <n>: "
};

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

class ConfigRefused : public ::testing::TestWithParam<BadConfig> {};

// Even when earlier sections were valid, a refused file yields no aliases.
TEST_P(ConfigRefused, NamesFileLineAndFault) {
  const BadConfig& c = GetParam();
  ConfigResult result = ParseConfig(kFile, c.text);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.aliases.empty());
  std::string prefix = std::string(kFile) + " line " + std::to_string(c.line) + ": ";
  EXPECT_EQ(result.error.substr(0, prefix.size()), prefix) << result.error;
  EXPECT_NE(result.error.find(c.fault), std::string::npos) << result.error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigRefused,
    ::testing::Values(
        BadConfig{"GarbageLine", "[a]\nPATH=/x\njunk\n", 3, "malformed line"},
        BadConfig{"UnterminatedHeader", "[a\nPATH=/x\n", 1, "malformed line"},
        BadConfig{"CountsCommentsAndBlankLines", "; c\n# c\n\n[a]\nPATH=/x\n  bad line\n", 6,
                  "malformed line"},
        BadConfig{"LongGarbageLine", "[a]\nPATH=/x\n" + Repeat('q', 300) + "\n", 3, "malformed line"},
        BadConfig{"LongLineKeepsCount", "[a]\nPATH=/" + Repeat('p', 250) + "\njunk\n", 3,
                  "malformed line"},
        BadConfig{"AliasNameTooLong", "[" + Repeat('n', 33) + "]\nPATH=/x\n", 1,
                  "alias name longer than 32 bytes"},
        BadConfig{"EmptyAliasName", "[a]\nPATH=/x\n[]\nPATH=/y\n", 3, "empty alias name"},
        BadConfig{"TypeTooLong", "[a]\nTYPE=" + Repeat('T', 33) + "\nPATH=/x\n", 2,
                  "type longer than 32 bytes"},
        BadConfig{"EmptyType", "[a]\nTYPE=\nPATH=/x\n", 2, "empty TYPE"},
        BadConfig{"PathTooLong", "[a]\nPATH=/" + Repeat('p', 260) + "\n", 2,
                  "PATH longer than 260 bytes"},
        BadConfig{"EmptyPath", "[a]\nPATH = ; nothing\n", 2, "empty PATH"},
        BadConfig{"LongEmptyPath", "[a]\nPATH =    ; " + Repeat('c', 300) + "\n", 2, "empty PATH"},
        // The missing PATH of [a] only shows at the next header or the end.
        BadConfig{"MalformedLineMetBeforeMissingPath", "[a]\n\n[b\n", 3, "malformed line"},
        BadConfig{"LongMalformedLineMetBeforeMissingPath", "[a]\n\n[b" + Repeat('b', 300) + "\n", 3,
                  "malformed line"},
        BadConfig{"UnknownKey", "[a]\nPATH=/x\nCOLOR=red\n", 3, "unknown key \"COLOR\""},
        BadConfig{"DuplicateAlias", "[a]\nPATH=/x\n[b]\nPATH=/y\n[a]\nPATH=/z\n", 5,
                  "duplicate alias \"a\" (first defined on line 1)"},
        BadConfig{"SectionWithoutPath", "[a]\nTYPE=STANDARD\n[b]\nPATH=/y\n", 1,
                  "alias \"a\" has no PATH"},
        BadConfig{"LastSectionWithoutPath", "[a]\nPATH=/x\n\n[b]\n", 4, "alias \"b\" has no PATH"},
        BadConfig{"KeyBeforeSection", "PATH=/x\n[a]\nPATH=/y\n", 1, "before the first [alias]"},
        BadConfig{"PathTwice", "[a]\nPATH=/x\npath=/y\n", 3, "PATH given twice"},
        BadConfig{"NulByte", std::string("[a]\nPATH=/x\0y\n", 14), 2, "NUL byte"}),
    [](const ::testing::TestParamInfo<BadConfig>& c) { return std::string(c.param.label); });

TEST(ConfigPathLimit, RelativePathResolvingTooLong) {
  std::string file = "/" + Repeat('d', 255) + "/nex.ini";  // + "/tables" = 263 bytes
  ConfigResult result = ParseConfig(file, "[a]\nPATH=tables\n");
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error.find(" line 2: PATH resolves to"), std::string::npos) << result.error;
}

// Sections keep file order rather than sorted order. Keys ignore case, and ':' works as a
// separator like '='. A trailing ';' comment and the spaces before it are dropped.
TEST(ConfigParse, AliasesInFileOrderWithTypeDefaultAndComments) {
  ConfigResult result = ParseConfig(kFile,
                                    "; engine aliases\n"
                                    "[Zeta]\n"
                                    "PATH = /srv/z ; where Zeta lives\n"
                                    "\n"
                                    "[alpha]\n"
                                    "type = REMOTE\n"
                                    "path=/srv/a\n"
                                    "[A]\n"
                                    "Path: /srv/upper\n");
  ASSERT_TRUE(result.ok()) << result.error;
  ASSERT_EQ(result.aliases.size(), 3u);
  EXPECT_EQ(result.aliases[0].name, "Zeta");
  EXPECT_EQ(result.aliases[0].type, "STANDARD");
  EXPECT_EQ(result.aliases[0].path, "/srv/z");
  EXPECT_EQ(result.aliases[0].line, 2);
  EXPECT_EQ(result.aliases[1].name, "alpha");
  EXPECT_EQ(result.aliases[1].type, "REMOTE");
  EXPECT_EQ(result.aliases[1].path, "/srv/a");
  EXPECT_EQ(result.aliases[2].name, "A");
  EXPECT_EQ(result.aliases[2].path, "/srv/upper");
}

// "tables/../data" becomes /etc/nex/data, and "." becomes the directory itself with no trailing
// slash. Absolute paths are kept as given.
TEST(ConfigParse, RelativePathIsTakenFromTheFilesDirectory) {
  ConfigResult result = ParseConfig(kFile, "[a]\nPATH=tables/../data\n[b]\nPATH=.\n[c]\nPATH=/abs/x\n");
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.aliases[0].path, "/etc/nex/data");
  EXPECT_EQ(result.aliases[1].path, "/etc/nex");
  EXPECT_EQ(result.aliases[2].path, "/abs/x");
}

TEST(ConfigParse, NameBytesKeptExactly) {
  // Latin-1 byte, UTF-8 sequence, inner spaces: none are converted or folded.
  std::string latin1 = "Caf\xE9";
  std::string utf8 = "Stra\xC3\x9F" "e x";
  // The third name differs from the first only in letter case and is still not a duplicate, so
  // names are compared byte by byte.
  ConfigResult result =
      ParseConfig(kFile, "[" + latin1 + "]\nPATH=/a\n[" + utf8 + "]\nPATH=/b\n[caf\xE9]\nPATH=/c\n");
  ASSERT_TRUE(result.ok()) << result.error;
  ASSERT_EQ(result.aliases.size(), 3u);
  EXPECT_EQ(result.aliases[0].name, latin1);
  EXPECT_EQ(result.aliases[1].name, utf8);
  EXPECT_EQ(result.aliases[2].name, "caf\xE9");
}

// Each value sits exactly at its limit: 32-byte name and type, and a 260-byte PATH once the spaces
// and comment after it are trimmed.
TEST(ConfigParse, LimitsAreInclusive) {
  std::string name(32, 'n'), type(32, 't'), path = "/" + std::string(259, 'p');
  ConfigResult result =
      ParseConfig(kFile, "[" + name + "]\nTYPE=" + type + "\nPATH = " + path + "   ; long comment\n");
  ASSERT_TRUE(result.ok()) << result.error;
  ASSERT_EQ(result.aliases.size(), 1u);
  EXPECT_EQ(result.aliases[0].name, name);
  EXPECT_EQ(result.aliases[0].type, type);
  EXPECT_EQ(result.aliases[0].path, path);
}

TEST(ConfigParse, IndentationCrLfAndByteOrderMark) {
  ConfigResult result =
      ParseConfig(kFile, "\xEF\xBB\xBF[a]\r\n    TYPE = STANDARD\r\n    PATH = /x\r\n  [b]\r\n\tPATH=/y\r\n");
  ASSERT_TRUE(result.ok()) << result.error;
  ASSERT_EQ(result.aliases.size(), 2u);
  EXPECT_EQ(result.aliases[0].name, "a");
  EXPECT_EQ(result.aliases[0].path, "/x");
  EXPECT_EQ(result.aliases[1].name, "b");
  EXPECT_EQ(result.aliases[1].path, "/y");
}

TEST(ConfigParse, EmptyTextHasNoAliases) {
  // Empty, blank-only and comment-only text all parse successfully with no aliases.
  for (const char* text : {"", "\n\n", "; only a comment\n"}) {
    ConfigResult result = ParseConfig(kFile, text);
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_TRUE(result.aliases.empty());
  }
}

// Only the whole word matches, compared without regard to ASCII case.
TEST(IsStandardType, IgnoresAsciiCase) {
  EXPECT_TRUE(IsStandardType("STANDARD"));
  EXPECT_TRUE(IsStandardType("standard"));
  EXPECT_FALSE(IsStandardType("STANDARD2"));
  EXPECT_FALSE(IsStandardType("REMOTE"));
}

// ---- Where the configuration is found ----------------------------------

class ConfigLocation : public ::testing::Test {
 protected:
  // Both overrides are cleared and HOME points into the temporary directory, so the default path
  // holds only what a case writes there.
  void SetUp() override {
    unsetenv("NEX_CONFIG");
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", (dir_.path() / "home").c_str(), 1);
  }
  void TearDown() override {
    // Ends any session a failed case left open.
    if (SessionActive()) SessionEnd();
  }

  // Starts a session and returns the alias names it reports.
  std::vector<std::string> SessionAliasNames() {
    EXPECT_EQ(SessionStart(), kOk) << ErrorMessage(kConfigError);
    std::vector<std::string> names;
    std::uint32_t cursor = 0;
    EXPECT_EQ(OpenDatabaseList(&cursor), kOk);
    DatabaseDesc desc;
    while (GetNextRecord(cursor, 0, &desc, nullptr) == kOk) names.emplace_back(desc.name);
    CloseCursor(&cursor);
    SessionEnd();
    return names;
  }

  TempDir dir_;
  EnvGuard env_;
};

TEST_F(ConfigLocation, HomeConfigWhenNothingIsSet) {
  WriteFile(dir_.path() / "home/.config/nex/nex.ini", "[home]\nPATH=/h\n");
  EXPECT_EQ(ConfigFilePath(), (dir_.path() / "home/.config/nex/nex.ini").string());
  EXPECT_EQ(SessionAliasNames(), std::vector<std::string>{"home"});
}

TEST_F(ConfigLocation, XdgConfigHomeWinsOverHome) {
  WriteFile(dir_.path() / "home/.config/nex/nex.ini", "[home]\nPATH=/h\n");
  WriteFile(dir_.path() / "xdg/nex/nex.ini", "[xdg]\nPATH=/x\n");
  setenv("XDG_CONFIG_HOME", (dir_.path() / "xdg").c_str(), 1);
  EXPECT_EQ(ConfigFilePath(), (dir_.path() / "xdg/nex/nex.ini").string());
  EXPECT_EQ(SessionAliasNames(), std::vector<std::string>{"xdg"});
}

// A relative XDG_CONFIG_HOME falls back to the path under HOME.
TEST_F(ConfigLocation, RelativeXdgConfigHomeIsIgnored) {
  setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  EXPECT_EQ(ConfigFilePath(), (dir_.path() / "home/.config/nex/nex.ini").string());
}

TEST_F(ConfigLocation, NexConfigWinsOverXdg) {
  WriteFile(dir_.path() / "xdg/nex/nex.ini", "[xdg]\nPATH=/x\n");
  WriteFile(dir_.path() / "own.ini", "[own]\nPATH=/o\n");
  setenv("XDG_CONFIG_HOME", (dir_.path() / "xdg").c_str(), 1);
  setenv("NEX_CONFIG", (dir_.path() / "own.ini").c_str(), 1);
  // NEX_CONFIG names the file itself and wins even when an XDG file exists.
  EXPECT_EQ(SessionAliasNames(), std::vector<std::string>{"own"});
}

TEST_F(ConfigLocation, EmptyNexConfigIsIgnored) {
  WriteFile(dir_.path() / "xdg/nex/nex.ini", "[xdg]\nPATH=/x\n");
  setenv("XDG_CONFIG_HOME", (dir_.path() / "xdg").c_str(), 1);
  // An empty NEX_CONFIG counts as unset, so the XDG file is read.
  setenv("NEX_CONFIG", "", 1);
  EXPECT_EQ(SessionAliasNames(), std::vector<std::string>{"xdg"});
}

TEST_F(ConfigLocation, MissingFileMeansNoAliases) {
  setenv("NEX_CONFIG", (dir_.path() / "absent.ini").c_str(), 1);
  // A missing file is not an error; the session starts with no aliases, whether the path came from
  // NEX_CONFIG or from HOME.
  EXPECT_TRUE(SessionAliasNames().empty());
  unsetenv("NEX_CONFIG");  // and no file under HOME either
  EXPECT_TRUE(SessionAliasNames().empty());
}

TEST_F(ConfigLocation, UnreadableFileIsAnErrorNamingIt) {
  std::string path = (dir_.path() / "home").string();
  std::filesystem::create_directories(path);
  // A directory fails to read, and the message ends with the system's error text.
  ConfigResult result = LoadConfigFile(path);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error, path + ": cannot read configuration: Is a directory");
  // A FIFO is refused at once, never waited on for a writer.
  const std::string fifo = (dir_.path() / "fifo.ini").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  result = LoadConfigFile(fifo);
  EXPECT_FALSE(result.ok());
  EXPECT_NE(result.error.find("not a regular file"), std::string::npos) << result.error;
}

TEST_F(ConfigLocation, RelativePathUsesTheRealFilesDirectory) {
  WriteFile(dir_.path() / "cfg/nex.ini", "[a]\nPATH=tables\n");
  ConfigResult result = LoadConfigFile((dir_.path() / "cfg/nex.ini").string());
  ASSERT_TRUE(result.ok()) << result.error;
  // A relative PATH resolves against the directory that actually holds the loaded file.
  EXPECT_EQ(result.aliases.at(0).path, (dir_.path() / "cfg/tables").string());
}

}  // namespace
}  // namespace nex
