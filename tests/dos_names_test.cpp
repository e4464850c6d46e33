/*
 * Runs tables of DOS names through MapDosName and of errno values through FromErrno, comparing
 * each result with what DOS would have answered. The two name tests share driveC, which OnlyDriveC
 * hands to the mapper as the directory of drive C, so each test sets it before its first mapping.
 * One test uses a directory that does not exist, to see the rules of spelling alone; the other
 * builds real directories, to see which host spelling is found.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "cp866_text.h"
#include "host/dos_names.h"
#include "host/posix_dos_services.h"
#include "scratch.h"

namespace zorv::host {
namespace {

using zorv::testing::Cp;

std::string driveC;  // the directory drive C stands for in the current test

// The pointer leads into driveC, so it holds only until driveC is assigned again. "c:x.dat" maps
// as well, so the mapper must ask with the letter in upper case.
const char* OnlyDriveC(char letter) { return letter == 'C' ? driveC.c_str() : nullptr; }

TEST(MapDosName, DrivesSeparatorsCharactersAndForbiddenNames) {
  // With no such directory there is nothing to look up, so components keep the spelling they were
  // given: X.DAT stays X.DAT and x.dat stays x.dat.
  driveC = "/nonexistent-zorv-drive";
  struct Case {
    std::string name;
    DosError error;
    std::string path;
    bool driveRoot;
  };
  // The drive is judged before the rest of the name: D:\A* answers kInvalidDrive although the
  // asterisk is forbidden too. A digit is no drive letter, which leaves the colon of 1:X a stray
  // one.
  const Case cases[] = {
      {"C:\\STAT\\X.DAT", kNoError, "/nonexistent-zorv-drive/STAT/X.DAT", false},
      {"c:x.dat", kNoError, "/nonexistent-zorv-drive/x.dat", false},
      {"C:/A//B\\\\", kNoError, "/nonexistent-zorv-drive/A/B", false},
      {"C:", kNoError, "/nonexistent-zorv-drive", true},
      {"C:\\", kNoError, "/nonexistent-zorv-drive", true},
      {"D:\\X", kInvalidDrive, "", false},
      {"d:", kInvalidDrive, "", false},
      {"D:\\A*", kInvalidDrive, "", false},
      {"\\NONEXISTENT-ZORV\\X", kNoError, "/NONEXISTENT-ZORV/X", false},
      {"A\\B/C", kNoError, "./A/B/C", false},
      {Cp("ОТЧЁТ\\Ы"), kNoError, "./ОТЧЁТ/Ы", false},
      {"\"C:\\MY STAT\\X.DAT\"", kPathNotFound, "", false},
      {"", kPathNotFound, "", false},
      {"1:X", kPathNotFound, "", false},
      {"C:\\A:B", kPathNotFound, "", false},
      {"A\x01" "B", kPathNotFound, "", false},
      {"A\x1F", kPathNotFound, "", false},
  };
  for (const Case& c : cases) {
    const HostName mapped = MapDosName(c.name, OnlyDriveC);
    EXPECT_EQ(mapped.error, c.error) << c.name;
    EXPECT_EQ(mapped.path, c.path) << c.name;
    EXPECT_EQ(mapped.driveRoot, c.driveRoot) << c.name;
  }
  // Each character stands third, so the colon cannot pass for the one after a drive letter.
  for (char forbidden : std::string("\"*?<>|:")) {
    EXPECT_EQ(MapDosName(std::string("AB") + forbidden + "C", OnlyDriveC).error, kPathNotFound) << forbidden;
  }
}

TEST(MapDosName, ComponentsFindTheirHostSpellingWithoutRegardToCase) {
  zorv::testing::Scratch scratch;
  driveC = scratch.root.string();
  for (const char* dir : {"fido/stat", "ОТЧЁТ", "работа", "ABC", "Abc", "abc", "Mixed/Sub"}) {
    std::filesystem::create_directories(scratch.root / dir);
  }
  zorv::testing::WriteFile(scratch.root / "fido/stat/statecho.dat", "x");
  zorv::testing::WriteFile(scratch.root / "x\xFF", "not UTF-8");
  struct Case {
    std::string name, path;
  };
  // Once a component is not found, the rest keeps its spelling: NEW\MIXED stays in upper case
  // although Mixed exists one level up. A ".." is kept, and the lookup goes on from where it
  // leads.
  const Case cases[] = {
      {"C:\\FIDO\\STAT\\STATECHO.DAT", "fido/stat/statecho.dat"},
      {"C:\\fido\\stat\\statecho.dat", "fido/stat/statecho.dat"},
      {Cp("C:\\ОТЧЁТ"), "ОТЧЁТ"},
      {Cp("C:\\отчёт"), "ОТЧЁТ"},
      {Cp("C:\\PАБОТА"), "работа"},  // the Latin P the configuration reader makes of Р
      {"C:\\aBC", "ABC"},             // the first of several in byte order
      {"C:\\abc", "abc"},             // an exact spelling wins
      {"C:\\MIXED\\SUB\\NEW\\X", "Mixed/Sub/NEW/X"},
      {"C:\\NEW\\MIXED", "NEW/MIXED"},
      {"C:\\FIDO\\..\\MIXED", "fido/../Mixed"},
      {"C:\\X\xFF", "X\u00A0"},  // a host name that is not UTF-8 matches only exactly
  };
  for (const Case& c : cases) {
    const HostName mapped = MapDosName(c.name, OnlyDriveC);
    EXPECT_EQ(mapped.error, kNoError) << c.name;
    EXPECT_EQ(mapped.path, driveC + "/" + c.path) << c.name;
  }
}

TEST(FromErrno, NumbersHostFailuresTheDosWay) {
  struct Case {
    int error;
    Transfer transfer;
    DosError number;
  };
  // EIO alone is listed under all three transfers, since its number depends on what was being
  // done.
  const Case cases[] = {
      {ENOENT, Transfer::kOther, 2},   {ENOTDIR, Transfer::kOther, 3},  {ENAMETOOLONG, Transfer::kOther, 3},
      {ELOOP, Transfer::kOther, 3},    {EMFILE, Transfer::kOther, 4},   {ENFILE, Transfer::kOther, 4},
      {EACCES, Transfer::kOther, 5},   {EPERM, Transfer::kOther, 5},    {EISDIR, Transfer::kOther, 5},
      {EEXIST, Transfer::kOther, 5},   {ENOTEMPTY, Transfer::kOther, 5}, {EBUSY, Transfer::kOther, 5},
      {ETXTBSY, Transfer::kOther, 5},  {EBADF, Transfer::kWrite, 6},    {ENOMEM, Transfer::kOther, 8},
      {EXDEV, Transfer::kOther, 17},   {ENOSPC, Transfer::kWrite, 101}, {EDQUOT, Transfer::kWrite, 101},
      {EFBIG, Transfer::kWrite, 101},  {EPIPE, Transfer::kWrite, 101},  {EROFS, Transfer::kOther, 150},
      {EIO, Transfer::kWrite, 160},    {EIO, Transfer::kRead, 161},     {EIO, Transfer::kOther, 162},
      {EINVAL, Transfer::kOther, 162}, {ESPIPE, Transfer::kRead, 162},
  };
  for (const Case& c : cases) EXPECT_EQ(FromErrno(c.error, c.transfer), c.number) << c.error;
}

}  // namespace
}  // namespace zorv::host
