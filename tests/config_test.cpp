/*
 * Checks the zorv.cfg reader at two levels: ParseConfigLine splits single lines into a key and a
 * value, then ReadConfig turns whole files into Settings. The file tests keep zorv.cfg in memory
 * in a FakeDos, so the console text, the directories made and the open files can be inspected
 * after the call. The Read helper fills in defaults before it calls ReadConfig, so a test can tell
 * an ignored line from an applied one.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/config_line.h"
#include "config/read_config.h"
#include "cp866_text.h"
#include "fake_dos.h"

namespace zorv {
namespace {

using testing::Cp;

TEST(ParseConfigLine, LineSyntax) {
  struct Case {
    std::string line, key, value;
  };
  // Exactly 255 characters with no separator: the whole line must become the key, with nothing cut
  // off and an empty value.
  const std::string long255(255, 'k');
  // Spaces and equals signs separate key from value in any run, but a tab does not. A semicolon
  // opens a comment only as the first nonblank character. Enclosing quotes come off before a
  // leading # is looked at: "#Abc " in quotes loses both, keeping its case and its inner space.
  // CARBONMASK is the exception that keeps its #.
  const Case cases[] = {
      {"statdir c:\\fido\\stat\\", "STATDIR", "C:\\FIDO\\STAT\\"},
      {"STATDIR = #c:\\Fido\\Stat\\", "STATDIR", "c:\\Fido\\Stat\\"},
      {"STATDIR==  =C:\\X\\", "STATDIR", "C:\\X\\"},
      {"STATDIR", "STATDIR", ""},
      {"STATDIR\tC:\\X\\", "STATDIR\tC:\\X\\", ""},
      {"ESTATNAME d:\\stats\\statecho.dat", "ESTATNAME", "D:\\STATS\\STATECHO.DAT"},
      {Cp("STATDIR c:\\отчёт\\"), "STATDIR", Cp("C:\\ОТЧЁТ\\")},
      {Cp("STATDIR c:\\работа\\"), "STATDIR", Cp("C:\\PАБОТА\\")},
      {Cp("путь x"), Cp("ПУТЬ"), "X"},
      {"", "", ""},
      {"     ", "", ""},
      {"  ; STATDIR c:\\x", "", ""},
      {";", "", ""},
      {"  key=value", "KEY", "VALUE"},
      {"=value", "", "VALUE"},
      {"KEY value ; not a comment", "KEY", "VALUE ; NOT A COMMENT"},
      {"KEY   value  x   ", "KEY", "VALUE  X"},
      {"KEY \"abc \"   ", "KEY", "ABC "},
      {"KEY \"#Abc \"", "KEY", "Abc "},
      {"KEY #", "KEY", ""},
      {"KEY \"", "KEY", ""},
      {"KEY \"\"", "KEY", ""},
      {"KEY \"abc", "KEY", "\"ABC"},
      {"KEY abc\"", "KEY", "ABC\""},
      {"KEY \"a\"b\"", "KEY", "A\"B"},
      {"KEY ##x", "KEY", "#x"},
      {"carbonmask #Abc", "CARBONMASK", "#Abc"},
      {"CARBONMASK \"Abc\"", "CARBONMASK", "Abc"},
      {long255, std::string(255, 'K'), ""},
  };
  for (const Case& c : cases) {
    const ConfigLine parsed = ParseConfigLine(MakeShortText(c.line));
    EXPECT_EQ(parsed.Key.View(), c.key) << c.line;
    EXPECT_EQ(parsed.Value.View(), c.value) << c.line;
  }
}

struct ConfigRun {
  bool opened;
  Settings settings;
  testing::FakeDos dos;
};

ConfigRun Read(const std::string& content) {
  ConfigRun run{};
  run.dos.files["zorv.cfg"] = content;
  run.settings.StatDir = MakeShortText(".\\");
  run.settings.StatFileName = MakeShortText("STATECHO.DAT");
  run.opened = ReadConfig(run.dos, run.settings);
  EXPECT_TRUE(run.dos.AllClosed());
  return run;
}

TEST(ReadConfig, LinesBlocksAndKeys) {
  struct Case {
    const char* what;
    std::string content, statDir, statFileName;
  };
  // The cut at 255 counts the whole line: STATDIR and its space take 8 characters, so 247 of the
  // 300 x's remain. The ESTATNAME line after it must still be read, so the excess is dropped and
  // not taken as a new line.
  const std::string padded = "STATDIR " + std::string(300, 'x');
  // An empty value replaces the default, while a missing key leaves it. An unclosed block swallows
  // the rest of the file, but settings made before it stay.
  const Case cases[] = {
      {"empty file", "", ".\\", "STATECHO.DAT"},
      {"only comments", "; a\r\n  ;b\r\n", ".\\", "STATECHO.DAT"},
      {"both keys", "statdir c:\\st\\\r\nestatname x.dat\r\n", "C:\\ST\\", "X.DAT"},
      {"the later one wins", "STATDIR a\r\nSTATDIR b\r\n", "B", "STATECHO.DAT"},
      {"empty value", "STATDIR\r\n", "", "STATECHO.DAT"},
      {"no line end at the end", "STATDIR a", "A", "STATECHO.DAT"},
      {"CR alone ends a line", "STATDIR a\rSTATDIR b", "B", "STATECHO.DAT"},
      {"LF alone is a character", "STATDIR a\nSTATDIR b\n", "A\nSTATDIR B\n", "STATECHO.DAT"},
      {"Ctrl-Z ends the file", "STATDIR a\r\n\x1ASTATDIR b\r\n", "A", "STATECHO.DAT"},
      {"Ctrl-Z inside a line",
       "STATDIR ab\x1A"
       "cd\r\n",
       "AB", "STATECHO.DAT"},
      {"a long line is cut at 255", padded + "\r\nESTATNAME y\r\n", std::string(247, 'X'), "Y"},
      {"box block", "BOX\r\nSTATDIR a\r\nENDOFBOX\r\nESTATNAME y\r\n", ".\\", "Y"},
      {"the opening line is skipped", "BOX STATDIR\r\nENDOFBOX\r\n", ".\\", "STATECHO.DAT"},
      {"the closing line is not skipped", "BOX\r\nENDOFBOX\r\n", ".\\", "STATECHO.DAT"},
      {"mask block never closed", "STATDIR a\r\nCARBONMASK #x\r\nSTATDIR b\r\nENDOFBOX\r\n", "A", "STATECHO.DAT"},
      {"mask block closed", "CARBONMASK x\r\nSTATDIR b\r\nendofmask\r\nSTATDIR c\r\n", "C", "STATECHO.DAT"},
      {"overlapping blocks", "BOX\r\nCARBONMASK\r\nENDOFBOX\r\nSTATDIR a\r\nENDOFMASK\r\nSTATDIR b\r\n", "B",
       "STATECHO.DAT"},
      {"keys in any case", "StatDir q\r\n", "Q", "STATECHO.DAT"},
  };
  for (const Case& c : cases) {
    const ConfigRun run = Read(c.content);
    EXPECT_TRUE(run.opened) << c.what;
    EXPECT_EQ(run.settings.StatDir.View(), c.statDir) << c.what;
    EXPECT_EQ(run.settings.StatFileName.View(), c.statFileName) << c.what;
    EXPECT_EQ(run.dos.console, "") << c.what;
  }
}

// The reader's buffer must not lose or split a line end that straddles a refill.
TEST(ReadConfig, LineEndAcrossTheReadBuffer) {
  // The CR stands at offset filler and the LF right after it. With a 4096-byte buffer, for
  // example, filler 4095 puts the CR last in one fill and the LF first in the next.
  for (std::size_t filler = 4090; filler < 4100; ++filler) {
    std::string content(filler, 'x');
    content.front() = ';';
    content.append("\r\nSTATDIR z\r\n");
    EXPECT_EQ(Read(content).settings.StatDir.View(), "Z") << filler;
  }
}

// The first name is overridden by the second, yet its directories are still made, parent before
// child. The ESTATNAME inside BOX makes none. The quotes are expected to stay in the file name and
// in the directory names.
TEST(ReadConfig, EveryDataFileNameCreatesItsDirectories) {
  const ConfigRun run = Read("ESTATNAME a\\b\\x.dat\r\nESTATNAME \"c:\\my stat\\x.dat\"\r\nBOX\r\nESTATNAME q\\r\r\n");
  EXPECT_EQ(run.settings.StatFileName.View(), "\"C:\\MY STAT\\X.DAT\"");
  EXPECT_EQ(run.dos.madeDirs, (std::vector<std::string>{"A", "A\\B", "\"C:", "\"C:\\MY STAT"}));
}

// The FakeDos holds no files, so the open fails. ReadConfig must both return false and write the
// message itself, in code page 866 bytes.
TEST(ReadConfig, UnopenableFileIsReported) {
  testing::FakeDos dos;
  Settings settings;
  EXPECT_FALSE(ReadConfig(dos, settings));
  EXPECT_EQ(dos.console, Cp("Не могу открыть файл zorv.cfg !!!\r\n"));
}

}  // namespace
}  // namespace zorv
