// The tambril program as scripts use it: arguments in, exit status, standard
// output and standard error out.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>

#include "tambril/structure.h"
#include "tests/cli/tool_fixture.h"

namespace tambril::cli {
namespace {

using testing::CommandLine;
using testing::Outcome;
namespace fs = std::filesystem;

TEST_F(CommandLine, CreateImportExportInfo) {
  const std::string t = path("stock.db");
  Outcome r = tambril("create '" + t +
                  "' 'Sku:alpha(8):key' 'Name:alpha(30):required' Opens:time:min=06:00:00 Price:money:min=0 "
                  "--index ByName=Name:unique --block-size 2048 --code-page 1252 --aux-password clerk:read,insert",
                  "s3cret-Passw0rd\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string csv = "Sku,Name,Opens,Price\nA-1,Anvil,06:30:00,120.00\nB-2,\"Bolt, M8\",,0.15\n";
  WriteFile(path("in.csv"), csv);
  r = tambril("import '" + t + "' '" + path("in.csv") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  r = tambril("export '" + t + "' -o '" + path("out.csv") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(path("out.csv")), csv);
  EXPECT_EQ(tambril("export '" + t + "'").out, csv);

  r = tambril("info --json '" + t + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  const auto& f = j["figures"];
  EXPECT_EQ(f["fields"], 4);
  EXPECT_EQ(f["indexes"], 2);
  EXPECT_EQ(f["validities"], 3);
  EXPECT_EQ(f["references"], 0);
  EXPECT_EQ(f["auxPasswords"], 1);
  EXPECT_EQ(f["codePage"], 1252);
  EXPECT_EQ(f["blockSize"], 2048);
  EXPECT_EQ(f["tableLevel"], tambril::kTableLevel);
  EXPECT_EQ(f["restructureVersion"], 1);
  EXPECT_EQ(j["records"], 2);
  EXPECT_EQ(j["auxPasswords"][0]["rights"], "read,insert");
  EXPECT_EQ(j["damaged"], false);
  // The password itself is nowhere in the file.
  EXPECT_EQ(ReadFile(t).find("s3cret"), std::string::npos);

  // Cut short after its header, the table is still described, and said to
  // be damaged.
  std::filesystem::resize_file(t, 2 * 2048 + 100);
  r = tambril("info '" + t + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Fields:              4"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the table is damaged"), std::string::npos) << r.out;
  r = tambril("info --json '" + t + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["damaged"], true);
}

TEST_F(CommandLine, ExitStatusAndMessages) {
  struct Case {
    std::string args;
    int status;
    const char* err;
  } cases[] = {
      {"--help", 0, ""},
      {"", 2, ""},
      {"info '" + path("missing.db") + "'", 2, "missing.db"},
      {"create '" + path("x.db") + "' Id:whole", 2, "unknown type \"whole\""},
      {"create '" + path("x.db") + "' Id:long --block-size 1000", 2, ""},
      {"list", 2, "give either DIR or --alias"},
      {"create '" + path("pw.db") + "' Id:long --aux-password clerk", 2, "no password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Outcome r = tambril(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // The version, to say in a report which tool wrote a table.
  const Outcome version = tambril("--version");
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out.rfind("tambril ", 0), 0u) << version.out;
  // The manual page describes every command the tool has, and no other: a
  // command's entry is the word after a ".TP" in its COMMANDS section.
  {
    std::ifstream page(TAMBRIL_MAN_PAGE);
    ASSERT_TRUE(page) << TAMBRIL_MAN_PAGE;
    std::set<std::string> described, listed;
    std::string line, section;
    while (std::getline(page, line)) {
      if (line.rfind(".SH ", 0) == 0) section = line.substr(4);
      if (section != "COMMANDS" || line != ".TP" || !std::getline(page, line) || line.size() < 5) continue;
      const std::string entry = line.substr(4);  // after ".BI " or ".BR "
      described.insert(entry.substr(0, entry.find_first_of(" \\\"")));
    }
    const Outcome help = tambril("--help");
    std::istringstream in(help.out);
    bool commands = false;
    while (std::getline(in, line)) {
      if (line == "Subcommands:") commands = true;
      else if (commands && line.size() > 2 && line[2] != ' ') listed.insert(line.substr(2, line.find(' ', 2) - 2));
    }
    EXPECT_FALSE(listed.empty()) << help.out;
    EXPECT_EQ(described, listed) << help.out;
  }
  // A password is one short line: an endless one is refused, not read whole.
  Outcome r = tambril("create '" + path("pw.db") + "' Id:long --aux-password clerk", std::string(5000, 'a'));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("longer than 1024 bytes"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(path("x.db")));
  EXPECT_FALSE(std::filesystem::exists(path("pw.db")));
}

// Names are bytes: one that is not UTF-8 is printed as U+FFFD in JSON, and
// the command that did its work says so.
TEST_F(CommandLine, JsonOfNamesThatAreNotUtf8) {
  const std::string t = path("p\xff.db");
  ASSERT_EQ(tambril("create '" + t + "' 'N\xfe:long:key'").status, 0);
  for (const char* command : {"info", "verify", "rebuild", "repairs", "restore"}) {
    SCOPED_TRACE(command);
    const Outcome r = tambril(std::string(command) + " --json '" + t + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(nlohmann::json::parse(r.out).dump().find("\xEF\xBF\xBD"), std::string::npos) << r.out;
  }
}

// Runs tambril with its standard output on `out` (a descriptor the test
// opened) and standard error to a file; the raw wait status.
int RunWithOutput(const std::vector<std::string>& args, int out, const std::string& errFile) {
  std::vector<char*> argv{const_cast<char*>(TAMBRIL_EXE)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, TAMBRIL_EXE, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int raw = 0;
  waitpid(pid, &raw, 0);
  return raw;
}

// A write the system refuses (the file-size limit, a reader that has gone, a
// full device) ends the command with a message and status 2, never a signal,
// and a report that was not delivered is never success.
TEST_F(CommandLine, RefusedWritesAreFailuresNotSignals) {
  const std::string t = path("t.db"), before = path("before.db");
  ASSERT_EQ(tambril("create '" + t + "' Id:long:key 'Note:alpha(200)'").status, 0);
  std::string csv = "Id,Note\n";
  for (int i = 1; i <= 3000; ++i) csv += std::to_string(i) + "," + std::string(150, static_cast<char>('a' + i % 26)) + "\n";
  WriteFile(path("in.csv"), csv);
  ASSERT_EQ(tambril("import '" + t + "' '" + path("in.csv") + "'").status, 0);
  fs::copy_file(t, before);

  // The new table would pass the limit: the rebuild fails and says so; the
  // table is as it was and the run is listed as failed, its backup kept.
  const auto limit = std::to_string(fs::file_size(t) / 2);
  Outcome r = tambril("rebuild '" + t + "'", "", "prlimit --fsize=" + limit);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(t), ReadFile(before));
  r = tambril("repairs --json '" + t + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto runs = nlohmann::json::parse(r.out)["runs"];
  ASSERT_EQ(runs.size(), 1u) << r.out;
  EXPECT_NE(runs[0].dump().find("failed"), std::string::npos) << r.out;

  // Standard output with no reader, and on a full device.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  const std::vector<std::vector<std::string>> commands = {{"verify", t}, {"info", t}, {"export", t}, {"repairs", t}};
  for (const int out : {ends[1], full})
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0] + (out == full ? " > /dev/full" : " | closed pipe"));
      const int raw = RunWithOutput(args, out, path("err"));
      ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
      EXPECT_EQ(WEXITSTATUS(raw), 2);
      EXPECT_NE(ReadFile(path("err")).find("<stdout>: write failed"), std::string::npos) << ReadFile(path("err"));
    }
  close(ends[1]);
  close(full);
  EXPECT_EQ(ReadFile(t), ReadFile(before));
}

TEST_F(CommandLine, BadImportIsAProblemNotAFailureToRun) {
  const std::string t = path("t.db");
  ASSERT_EQ(tambril("create '" + t + "' Id:long:key").status, 0);
  WriteFile(path("in.csv"), "Id\n1\n1\n");
  Outcome r = tambril("import '" + t + "' '" + path("in.csv") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("in.csv:3: duplicate primary key (Id = 1)"), std::string::npos) << r.err;
}

// Commands on a table given by path need no alias: an engine configuration
// that is malformed (or a FIFO) does not stop them, nor make them wait.
TEST_F(CommandLine, TablesGivenByPathNeedNoEngineConfiguration) {
  const std::string t = path("t.db");
  ASSERT_EQ(tambril("create '" + t + "' Id:long:key").status, 0);
  WriteFile(path("bad.ini"), "[broken\n");
  ASSERT_EQ(::mkfifo(path("fifo.ini").c_str(), 0600), 0);
  for (const char* config : {"bad.ini", "fifo.ini"})
    for (const std::string& args : {"verify '" + t + "'", "info '" + t + "'", "export '" + t + "'",
                                    "rebuild '" + t + "'", "repairs '" + t + "'"}) {
      SCOPED_TRACE(std::string(config) + ": " + args.substr(0, 8));
      const Outcome r = tambril(args, "", "NEX_CONFIG='" + path(config) + "'");
      EXPECT_EQ(r.status, 0) << r.err;
    }
}

// The demo alias as scripts/demo.sh makes it: the demo's tables, then the
// damaged samples beside them.
TEST_F(CommandLine, DemoListsByDirectoryAndAlias) {
  const std::string demo = path("demo");
  Outcome r = tambril("demo '" + demo + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  r = damageSamples(demo);
  ASSERT_EQ(r.status, 0) << r.err;
  WriteFile(demo + "/notes.txt", "not a table");
  WriteFile(demo + "/Archive.DB", "a damaged table is listed all the same");
  const std::string listed = tambril("list '" + demo + "'").out;
  EXPECT_EQ(listed.rfind("Archive.DB\ncustomers.db\n", 0), 0u) << listed;  // any letter case, sorted
  for (const char* name : {"\norders.db\n", "\nparts.db\n", "\nvault.db\n", "\ndamaged_checksum.db\n"})
    EXPECT_NE(listed.find(name), std::string::npos) << name;
  EXPECT_EQ(listed.find("notes.txt"), std::string::npos);
  r = tambril("list --alias DEMO", "", "NEX_CONFIG='" + demo + "/nex.ini'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, listed);
  r = tambril("list --alias EMPTY", "", "NEX_CONFIG='" + demo + "/nex.ini'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = tambril("list --alias NOPE", "", "NEX_CONFIG='" + demo + "/nex.ini'");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("NOPE"), std::string::npos) << r.err;

  r = tambril("info --json '" + demo + "/orders.db'");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["figures"]["references"], 2);
  EXPECT_GE(j["records"].get<int>(), 1000);
}

// The shipped demo writes healthy tables only; the developer tool adds the
// damaged samples, each a copy of parts.db that verify finds wrong, and, like
// the demo, refuses a directory where any of its names is taken, writing
// nothing.
TEST_F(CommandLine, DemoTablesAreHealthyAndTheSamplesToolDamagesCopiesOfParts) {
  const std::string demo = path("demo");
  Outcome r = tambril("demo '" + demo + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> healthy = {"customers.db", "parts.db", "orders.db", "vault.db"};
  std::string printed;
  for (const std::string& t : healthy) printed += demo + "/" + t + "\n";
  EXPECT_EQ(r.out, printed + demo + "/nex.ini\n");
  for (const std::string& t : healthy) EXPECT_EQ(tambril("verify '" + demo + "/" + t + "'").status, 0) << t;

  const std::vector<std::string> samples = {"damaged_checksum.db",  "damaged_header.db",    "damaged_index.db",
                                            "damaged_value.db",     "damaged_duplicate.db", "damaged_misplaced.db",
                                            "damaged_truncated.db", "damaged_no_header.db", "not_a_table.db"};
  for (const std::string& s : samples) EXPECT_FALSE(fs::exists(demo + "/" + s)) << s;
  r = damageSamples(demo);
  ASSERT_EQ(r.status, 0) << r.err;
  printed.clear();
  for (const std::string& s : samples) printed += demo + "/" + s + "\n";
  EXPECT_EQ(r.out, printed);
  const std::string parts = ReadFile(demo + "/parts.db");
  for (const std::string& s : samples) {
    SCOPED_TRACE(s);
    EXPECT_NE(ReadFile(demo + "/" + s), parts);
    const Outcome v = tambril("verify '" + demo + "/" + s + "'");
    EXPECT_NE(v.status, 0) << v.out;
  }

  // A second run, and a run where only one name is taken: nothing written.
  fs::create_directory(path("other"));
  fs::copy_file(demo + "/parts.db", path("other/parts.db"));
  fs::create_symlink(path("nowhere"), path("other/damaged_truncated.db"));
  for (const std::string& dir : {demo, path("other")}) {
    SCOPED_TRACE(dir);
    std::map<std::string, std::string> before;
    for (const auto& e : fs::directory_iterator(dir)) before[e.path()] = e.is_regular_file() ? ReadFile(e.path()) : "";
    r = damageSamples(dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
    std::map<std::string, std::string> after;
    for (const auto& e : fs::directory_iterator(dir)) after[e.path()] = e.is_regular_file() ? ReadFile(e.path()) : "";
    EXPECT_EQ(after, before);
  }
  r = damageSamples(path("no-demo-here"));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("parts.db"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tambril::cli
