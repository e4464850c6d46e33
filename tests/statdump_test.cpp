// zorv-statdump run on real files: the layout it names, the table it prints, its status.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <sstream>
#include <functional>
#include <string>

#include "run_support.h"

namespace zorv::testing {
namespace {

const std::string kStatdump = ZORV_STATDUMP_PATH;

RunResult Dump(const fs::path& directory, std::vector<std::string> files) {
  return RunProgram(kStatdump, directory, {.arguments = std::move(files)});
}

std::string Numbers(std::string record, std::int32_t number2) {
  for (std::size_t i = 0; i < 4; ++i)
    record[206 + i] = static_cast<char>(static_cast<std::uint32_t>(number2) >> (8 * i));
  return record;
}

// Left-aligned in a column of `width`.
std::string Left(const std::string& cell, std::size_t width, std::size_t shownWidth = std::string::npos) {
  return cell + std::string(width - std::min(width, shownWidth == std::string::npos ? cell.size() : shownWidth), ' ');
}
std::string Right(const std::string& cell, std::size_t width) { return std::string(width - cell.size(), ' ') + cell; }

// Columns are as wide as their fields can be (a number as -2147483648), so the first
// row can be shown before the last is read.
TEST(Statdump, PrintsOldRecordsAsAnAlignedTable) {
  Scratch scratch;
  std::string third = OldRecord(std::string(40, 'Q'), 3);
  third[0] = static_cast<char>(200);  // above its capacity: shown cut to the field
  WriteFile(scratch.root / "old.dat", Numbers(OldRecord("ABCDEF", 1), 7) +
                                          Numbers(OldRecord("XY\x01\\", static_cast<std::uint32_t>(-5)), 2147483647) +
                                          Numbers(third, 0));
  const RunResult run = Dump(scratch.root, {"old.dat"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const auto row = [](const std::string& n, const std::string& text1, std::size_t width1, const std::string& text7,
                      const std::string& number1, const std::string& number2) {
    return n + "  " + Left(text1, 40, width1) + "  " + Left("EU", 10) + "  " + Left("", 8) + "  " + Left("", 19) +
           "  " + Left("", 25) + "  " + Left("", 25) + "  " + Left(text7, 68, 5) + "  " + Right(number1, 11) + "  " +
           Right(number2, 11) + "\n";
  };
  const std::string headings = "#  " + Left("Text1", 40) + "  " + Left("Text2", 10) + "  " + Left("Text3", 8) + "  " +
                               Left("Text4", 19) + "  " + Left("Text5", 25) + "  " + Left("Text6", 25) + "  " +
                               Left("Text7", 68) + "  " + Right("Number1", 11) + "  " + Right("Number2", 11) + "\n";
  EXPECT_EQ(run.out, "old.dat: old layout, 3 records of 210 bytes\n" + headings +
                         row("1", "ABCDEF", 6, "Связь", "1", "7") +
                         row("2", "XY\\x01\\\\", 8, "Связь", "-5", "2147483647") +
                         row("3", std::string(40, 'Q'), 40, "Связь", "3", "0"));
}

TEST(Statdump, JsonLinesAndSummary) {
  Scratch scratch;
  WriteFile(scratch.root / "new.dat", NewRecord("A\"\x01\\", 5) + NewRecord("B", 0xFFFFFFFF));
  const RunResult json = Dump(scratch.root, {"--format=json", "new.dat"});
  EXPECT_EQ(json.status, 0);
  const std::string first =
      "{\"file\":\"new.dat\",\"layout\":\"new\",\"index\":1,\"Text1\":\"A\\\"\\u0001\\\\\",\"Text1Length\":4,\"Text2\":"
      "\"EU\",\"Text2Length\":2,"
      "\"Text3\":\"\",\"Text3Length\":0,\"Text4\":\"\",\"Text4Length\":0,\"Text5\":\"\",\"Text5Length\":0,\"Text6\":"
      "\"\","
      "\"Text6Length\":0,\"Text7\":\"Связь\",\"Text7Length\":5,\"Number1\":5,\"Number2\":67305985,\"Text8\":\"\","
      "\"Text8Length\":0,\"Number3\":0,\"Number4\":0,\"Number5\":0,\"Number6\":0,\"Number7\":0}\n";
  EXPECT_EQ(json.out.substr(0, first.size()), first);
  EXPECT_NE(json.out.find(",\"index\":2,\"Text1\":\"B\",\"Text1Length\":1,"), std::string::npos);
  EXPECT_NE(json.out.find("\"Number1\":-1,"), std::string::npos);
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 2);

  WriteFile(scratch.root / "both.dat", std::string(5250, '\0'));
  // Data in the new fields of one record: what going back would drop.
  std::string used = NewRecord("C", 1);
  used[230] = '\x07';  // Number3
  WriteFile(scratch.root / "used.dat", NewRecord("A", 1) + used);
  const RunResult summary = Dump(scratch.root, {"--summary", "new.dat", "both.dat", "used.dat"});
  EXPECT_EQ(summary.status, 0);
  EXPECT_EQ(summary.out,
            "new.dat: new layout, 2 records of 250 bytes\n  the size alone decides\n"
            "  0 records hold data in the new fields (Text8, Number3 to Number7)\n\n"
            "both.dat: either layout (25 old or 21 new records); shown as old records, as the converter would read it\n"
            "  the size suits both layouts, so the content decides: every 250-byte record well formed: yes; some "
            "210-byte record with a length above its field: no\n\n"
            "used.dat: new layout, 2 records of 250 bytes\n  the size alone decides\n"
            "  1 record holds data in the new fields (Text8, Number3 to Number7)\n");
  EXPECT_EQ(Dump(scratch.root, {"--summary", "--format=json", "used.dat"}).out,
            "{\"file\":\"used.dat\",\"layout\":\"new\",\"size\":500,\"records\":2,\"recordSize\":250,"
            "\"contentDecides\":false,\"recordsWithNewData\":1}\n");
  // The last read of a file one record long, or one record past a whole number of
  // blocks, is that one record: it is counted too.
  WriteFile(scratch.root / "one.dat", used);
  std::string blockOfNew;
  for (int i = 0; i < 4100; ++i) blockOfNew += NewRecord("N", 1);
  WriteFile(scratch.root / "past.dat", blockOfNew + used);
  EXPECT_EQ(Dump(scratch.root, {"--summary", "--format=json", "one.dat", "past.dat"}).out,
            "{\"file\":\"one.dat\",\"layout\":\"new\",\"size\":250,\"records\":1,\"recordSize\":250,"
            "\"contentDecides\":false,\"recordsWithNewData\":1}\n"
            "{\"file\":\"past.dat\",\"layout\":\"new\",\"size\":1025250,\"records\":4101,\"recordSize\":250,"
            "\"contentDecides\":false,\"recordsWithNewData\":1}\n");
}

// As Unix tools do: --help, --version, -- before names, reasons from the system, a
// status of 2 for a usage error, and a failed output reported.
TEST(Statdump, CommandLineAndFailures) {
  Scratch scratch;
  WriteFile(scratch.root / "-x.dat", NewRecord("A", 1));
  mkfifo((scratch.root / "fifo").c_str(), 0644);
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string outStart, err;
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: zorv-statdump", ""},
      {{"--version"}, 0, "zorv-statdump " ZORV_VERSION "\n", ""},
      {{"--", "-x.dat"}, 0, "-x.dat: new layout", ""},
      {{"-x.dat"}, 2, "", "zorv-statdump: unexpected option '-x' (try --help)\n"},
      {{}, 2, "", "zorv-statdump: no FILE given (try --help)\n"},
      {{"--format=xml", "-x.dat"}, 2, "", "zorv-statdump: --format is table or json (try --help)\n"},
      {{"--bogus", "-x.dat"}, 2, "", "zorv-statdump: unexpected option '--bogus' (try --help)\n"},
      {{"fifo"}, 1, "", "zorv-statdump: fifo: not a regular file\n"},
  };
  for (const Case& c : cases) {
    const RunResult run = Dump(scratch.root, c.arguments);
    const std::string what = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(run.status, c.status) << what;
    EXPECT_EQ(run.out.substr(0, c.outStart.size()), c.outStart) << what;
    EXPECT_EQ(run.err, c.err) << what;
  }
  const RunResult full =
      RunProgram(kStatdump, scratch.root, {.arguments = {"--", "-x.dat"}, .output = Output::kDevFull});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "zorv-statdump: standard output: No space left on device\n");

  // Standard input that cannot be read: its reason and status 1, never "0 records"
  // (closed, descriptor 0 would be the next file opened).
  for (const auto& [redirect, err] :
       {std::pair{"<&-", "zorv-statdump: -: Bad file descriptor (standard input is closed)\n"},
        std::pair{"</", "zorv-statdump: -: Is a directory (reading standard input)\n"}}) {
    const RunResult run =
        RunProgram(kStatdump, scratch.root,
                   {.arguments = {"-"}, .prefix = {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + redirect}});
    EXPECT_EQ(run.status, 1) << redirect;
    EXPECT_EQ(run.out, "") << redirect;
    EXPECT_EQ(run.err, err) << redirect;
  }
  // Nowhere to hold it: the message names the directory it tried.
  const RunResult nowhere =
      RunProgram(kStatdump, scratch.root, {.arguments = {"-"}, .environment = {"TMPDIR=/nonexistent/\x1b[2J"}});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.err,
            "zorv-statdump: -: No such file or directory (making a file in TMPDIR to hold standard input): "
            "/nonexistent/␛[2J\n");
  // A usage error shows the argument, its control bytes as pictures.
  const RunResult hostile = RunProgram(kStatdump, scratch.root, {.arguments = {"--\x1b[2Jx"}});
  EXPECT_EQ(hostile.status, 2);
  EXPECT_EQ(hostile.err, "zorv-statdump: unexpected option '--␛[2Jx' (try --help)\n");
}

// A file's name can neither send a control sequence to the terminal nor forge a line:
// in the table and in messages a control byte is shown as its picture, in JSON escaped.
TEST(Statdump, HostileFileNames) {
  Scratch scratch;
  const std::string hostile = "\x1B]0;owned\x07\x1B[2J\nforged\x7F.dat";
  const std::string shown = "␛]0;owned␇␛[2J␊forged␡.dat";
  WriteFile(scratch.root / hostile, NewRecord("A", 1));
  const RunResult table = Dump(scratch.root, {"--summary", hostile, "missing" + hostile});
  EXPECT_EQ(table.out.substr(0, table.out.find('\n')), shown + ": new layout, 1 record of 250 bytes");
  EXPECT_EQ(table.err, "zorv-statdump: missing" + shown + ": No such file or directory\n");
  const RunResult json = Dump(scratch.root, {"--format=json", hostile});
  EXPECT_EQ(json.out.rfind("{\"file\":\"\\u001b]0;owned\\u0007\\u001b[2J\\u000aforged\\u007f.dat\",", 0), 0u)
      << json.out;
  for (const RunResult* run : {&table, &json}) {
    const std::string said = run->out + run->err;
    EXPECT_FALSE(std::any_of(said.begin(), said.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte != '\n' && (byte < 0x20 || byte == 0x7F);
    })) << said;
  }
}

TEST(Statdump, NamesTheLayoutByTheConvertersRules) {
  const std::string converted = AlreadyConverted();
  struct Case {
    const char* what;
    std::string content;
    int status;
    std::string firstLine;  // of standard output, or of standard error when it fails
  };
  const Case cases[] = {
      {"old", OldRecord("A", 1) + OldRecord("B", 2), 0, "f.dat: old layout, 2 records of 210 bytes"},
      {"new", NewRecord("A", 1), 0, "f.dat: new layout, 1 record of 250 bytes"},
      {"converted, of a size that suits both", converted, 0, "f.dat: new layout, 21 records of 250 bytes"},
      {"zeros of a size that suits both", std::string(5250, '\0'), 0,
       "f.dat: either layout (25 old or 21 new records); shown as old records, as the converter would read it"},
      {"empty", "", 0,
       "f.dat: either layout (0 old or 0 new records); shown as old records, as the converter would read it"},
      {"neither", std::string(211, 'x'), 1,
       "zorv-statdump: f.dat: 211 bytes is no whole number of 210- or 250-byte records"},
  };
  for (const Case& c : cases) {
    Scratch scratch;
    WriteFile(scratch.root / "f.dat", c.content);
    const RunResult run = Dump(scratch.root, {"f.dat"});
    EXPECT_EQ(run.status, c.status) << c.what;
    const std::string& shown = c.status == 0 ? run.out : run.err;
    EXPECT_EQ(shown.substr(0, shown.find('\n')), c.firstLine) << c.what;
    EXPECT_EQ(c.status == 0 ? run.err : run.out, "") << c.what;
  }
}

TEST(Statdump, ShowsWhatItCanAndFailsForTheRest) {
  Scratch scratch;
  WriteFile(scratch.root / "a.dat", NewRecord("A", 1));
  WriteFile(scratch.root / "bad.dat", "xyz");
  fs::create_directory(scratch.root / "dir");
  const RunResult run = Dump(scratch.root, {"a.dat", "missing.dat", "dir", "bad.dat", "a.dat"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "zorv-statdump: missing.dat: No such file or directory\n"
            "zorv-statdump: dir: Is a directory\n"
            "zorv-statdump: bad.dat: 3 bytes is no whole number of 210- or 250-byte records\n");
  // The two tables, set apart by one empty line.
  const std::string table = Dump(scratch.root, {"a.dat"}).out;
  EXPECT_EQ(run.out, table + "\n" + table);

  EXPECT_EQ(Dump(scratch.root, {}).status, 2);
}

// Whether every line of `lines` is a JSON object, as Python's parser reads it; the
// reason when not.
std::string NotJson(const std::string& lines) {
  if (access("/usr/bin/python3", X_OK) != 0) return "";
  Scratch scratch;
  WriteFile(scratch.root / "lines", lines);
  const RunResult parsed = RunProgram(
      "/usr/bin/python3", scratch.root,
      {.arguments = {
           "-c", "import json\nfor line in open('lines', encoding='utf-8'): assert type(json.loads(line)) is dict"}});
  return parsed.status == 0 ? "" : parsed.err;
}

// The shapes a script reads: a record a line with its file and layout, a summary a
// file, file names that are UTF-8 or not, and standard input.
TEST(Statdump, JsonForScripts) {
  Scratch scratch;
  const std::string name = "статистика.dat";
  WriteFile(scratch.root / name, OldRecord("A", 1) + OldRecord("B", 2));
  WriteFile(scratch.root / "\xFF.dat", NewRecord("C", 3));
  WriteFile(scratch.root / "both.dat", AlreadyConverted());
  WriteFile(scratch.root / "bad.dat", std::string(211, 'x'));
  struct Case {
    std::vector<std::string> arguments;
    std::string lines;  // what the output starts with, line by line
    int status = 0;
  };
  const Case cases[] = {
      {{"--format=json", name}, "{\"file\":\"статистика.dat\",\"layout\":\"old\",\"index\":1,\"Text1\":\"A\","},
      {{"--format=json", "\xFF.dat"}, "{\"file\":\"\\ufffd.dat\",\"layout\":\"new\",\"index\":1,"},
      {{"--summary", "--format=json", name, "both.dat"},
       "{\"file\":\"статистика.dat\",\"layout\":\"old\",\"size\":420,\"records\":2,\"recordSize\":210,"
       "\"contentDecides\":false}\n"
       "{\"file\":\"both.dat\",\"layout\":\"new\",\"size\":5250,\"records\":21,\"recordSize\":250,"
       "\"contentDecides\":true,\"everyNewRecordFits\":true,\"someOldRecordOverflows\":true,\"recordsWithNewData\":1}"
       "\n"},
      // A file in neither layout has its object all the same; the status says it has no records.
      {{"--summary", "--format=json", "bad.dat"},
       "{\"file\":\"bad.dat\",\"layout\":\"neither\",\"size\":211,\"records\":null,\"recordSize\":null,"
       "\"contentDecides\":false}\n",
       1},
  };
  for (const Case& c : cases) {
    const RunResult run = Dump(scratch.root, c.arguments);
    const std::string what = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(run.status, c.status) << what;
    EXPECT_EQ(run.out.substr(0, c.lines.size()), c.lines) << what;
    EXPECT_EQ(NotJson(run.out), "") << what;
  }
  // From a pipe, as zcat would feed it: the same as from the file.
  const RunResult piped = RunProgram(
      kStatdump, scratch.root,
      {.arguments = {"--format=json", "-"}, .prefix = {"/bin/sh", "-c", "cat '" + name + "' | \"$0\" \"$@\""}});
  EXPECT_EQ(piped.status, 0) << piped.err;
  std::string fromFile = Dump(scratch.root, {"--format=json", name}).out;
  for (std::size_t at; (at = fromFile.find("\"file\":\"статистика.dat\"")) != std::string::npos;) {
    fromFile.replace(at, std::strlen("\"file\":\"статистика.dat\""), "\"file\":\"-\"");
  }
  EXPECT_EQ(piped.out, fromFile);
}

// The statdump process that strace `run` started, once it runs.
pid_t TracedStatdump(const Started& run) {
  const fs::path statdump = fs::canonical(kStatdump);
  for (int i = 0; i < 20000; ++i) {
    std::istringstream children(
        ReadFile("/proc/" + std::to_string(run.pid) + "/task/" + std::to_string(run.pid) + "/children"));
    for (pid_t child; children >> child;) {
      std::error_code error;
      if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error) == statdump) return child;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return -1;
}

// A file replaced by a rename between zorv-statdump's look at it and its open (a
// conversion finishing) is looked at again: one whole version is shown. What it opened
// is looked at a second time, so that a device put there meanwhile is never read.
TEST(Statdump, LooksAgainAtAFileReplacedWhileOpened) {
  SKIP_UNLESS_STRACE_WORKS();
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> replacement;  // made as "new.dat"
    int status;
    std::string out;  // its first line
    std::string err;
  };
  const Case cases[] = {
      {"a converted file", [](const fs::path& r) { WriteFile(r / "new.dat", NewRecord("B", 2)); }, 0,
       "f.dat: new layout, 1 record of 250 bytes", ""},
      {"a link to /dev/zero", [](const fs::path& r) { fs::create_symlink("/dev/zero", r / "new.dat"); }, 1, "",
       "zorv-statdump: f.dat: not a regular file\n"},
  };
  for (const Case& c : cases) {
    Scratch scratch;
    WriteFile(scratch.root / "f.dat", OldRecord("A", 1));
    c.replacement(scratch.root);
    // Its open of f.dat held back (strace takes the name from its own directory, the
    // test's), so that the rename lands between the look and the open.
    RunOptions options = Traced({"-P", "f.dat", "-e", "trace=openat", "-e", "inject=openat:delay_enter=700000:when=1"});
    options.arguments = {"--summary", "f.dat"};
    const Started run = StartProgram(kStatdump, scratch.root, options);
    const pid_t statdump = TracedStatdump(run);
    ASSERT_NE(statdump, -1) << c.what;
    // Held back in the open of a regular file: openat (257) with O_RDONLY | O_NOCTTY |
    // O_NONBLOCK | O_CLOEXEC (0x80900), which only that open uses; its look is done.
    bool held = false;
    for (int i = 0; i < 20000 && !held; ++i) {
      std::istringstream call(ReadFile("/proc/" + std::to_string(statdump) + "/syscall"));
      std::string number, directory, path, flags;
      call >> number >> directory >> path >> flags;
      held = number == "257" && flags == "0x80900";
      if (!held) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(held) << c.what;
    fs::rename(scratch.root / "new.dat", scratch.root / "f.dat");
    const RunResult result = WaitProgram(run);
    EXPECT_EQ(result.status, c.status) << c.what << ": " << result.err;
    EXPECT_EQ(result.out.substr(0, result.out.find('\n')), c.out) << c.what;
    // strace says on standard error how it took the path; the rest is zorv-statdump's.
    std::string said;
    std::istringstream lines(result.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(kStrace + ": ", 0) != 0) said += line + "\n";
    }
    EXPECT_EQ(said, c.err) << c.what;
  }
}

// The summary reads a new-layout file through for its new fields: a read that fails, or
// a file cut shorter as it is read, is said so, never counted as if it were whole.
TEST(Statdump, ASummaryWhoseReadFails) {
  SKIP_UNLESS_STRACE_WORKS();
  for (const bool cut : {false, true}) {
    Scratch scratch;
    WriteFile(scratch.root / "f.dat", NewRecord("A", 1) + NewRecord("B", 2));
    const std::string inject = cut ? "inject=read:delay_enter=700000:when=1" : "inject=read:error=EIO:when=1";
    RunOptions options =
        Traced({"-P", "f.dat", "-P", (scratch.root / "f.dat").string(), "-e", "trace=read", "-e", inject});
    options.arguments = {"--summary", "f.dat"};
    const Started run = StartProgram(kStatdump, scratch.root, options);
    if (cut) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      fs::resize_file(scratch.root / "f.dat", 250);
    }
    const RunResult result = WaitProgram(run);
    std::string said;
    std::istringstream lines(result.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(kStrace + ": ", 0) != 0) said += line + "\n";
    }
    EXPECT_EQ(result.status, 1) << cut << result.out;
    EXPECT_EQ(said,
              cut ? "zorv-statdump: f.dat: ended before its size\n" : "zorv-statdump: f.dat: Input/output error\n")
        << cut;
  }
}

// A FIFO is never opened: a writer waiting on it stays waiting, its data unread.
TEST(Statdump, LeavesAWriterOnAFifoWaiting) {
  Scratch scratch;
  ASSERT_EQ(mkfifo((scratch.root / "fifo").c_str(), 0644), 0);
  const Started writer = StartProgram("/bin/sh", scratch.root, {.arguments = {"-c", "echo data > fifo"}});
  const RunResult run = Dump(scratch.root, {"fifo"});
  EXPECT_EQ(run.err, "zorv-statdump: fifo: not a regular file\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status = 0;
  EXPECT_EQ(waitpid(writer.pid, &status, WNOHANG), 0) << "the writer was released";
  GiveUp(writer);
}

}  // namespace
}  // namespace zorv::testing
