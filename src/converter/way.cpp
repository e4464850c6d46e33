#include "converter/way.h"

#include <cstring>
#include <span>
#include <string>

#include "records/layout_words.h"
#include "support/file_helpers.h"
#include "text/cp866.h"
#include "dos/strict.h"

namespace zorv {
namespace {

// The way forward speaks Russian, in the analyzer's own words; its refusals are what
// they come to for the user: the data file that cannot be opened, or the temporary file that
// cannot be had (a busy data file included).

void SayForwardAbsent(dos::DosServices& dos, const ShortText& name) {
  ShowMessage(dos,
              Join({cp866::Text<"Файл ">(), name.View(), cp866::Text<" отсутствует. Конвертация не нужна.">()}).View());
}

void SayForwardLeftAlone(dos::DosServices& dos, const ShortText& name, FileLayout) {
  ShowMessage(dos, Join({cp866::Text<"Конвертация, похоже уже проводилась, т.к. файл ">(), name.View()}).View());
  ShowMessage(dos, cp866::Text<"имеет длину, которую не должен иметь файл старого формата!">());
}

void SayForwardRefused(dos::DosServices& dos, const ShortText& name, Refusal refusal) {
  ReportError(dos, ErrorKind::kCannotOpen, refusal == Refusal::kCannotOpen ? name : TemporaryNameFor(name));
}

// Its own, so that its address is a constant of this file (Complete, below).
void SayForwardCannotReplace(dos::DosServices& dos, const ShortText& name) { ReportCannotReplace(dos, name); }

void SayConverting(dos::DosServices& dos, const ShortText& name) {
  ShowMessage(dos, Join({cp866::Text<"Изменяю формат файла ">(), name.View()}).View());
}

// Each record over the one before, in place: old record i lies at kGap + 210 i, and its
// new record goes to 250 i, which ends before old record i + 1 begins; only the last
// few new records reach into their own old one, which is copied aside first.
std::uint64_t ConvertRecords(dos::DosServices& dos, dos::FileHandle data, dos::FileHandle temp, RecordBlocks& blocks) {
  constexpr std::size_t kGap = kRecordsPerBlock * (kNewRecordSize - kOldRecordSize);
  blocks.last = NewStatRecord{};
  for (std::size_t turn = 0;; turn ^= 1) {
    const std::span<std::byte> block(blocks.bytes[turn]);
    auto* const newRecords = reinterpret_cast<NewStatRecord*>(block.data());
    const dos::ReadResult got = dos.Read(data, block.subspan(kGap));
    StopUnlessDone(got.error, Operation::kReadRecord);
    const std::size_t records = got.count / kOldRecordSize;
    const NewStatRecord* before = &blocks.last;
    std::array<std::byte, kOldRecordSize> aside;
    for (std::size_t i = 0; i < records; ++i) {
      const std::byte* from = block.data() + kGap + i * kOldRecordSize;
      if ((i + 1) * kNewRecordSize > kGap + i * kOldRecordSize) {
        std::memcpy(aside.data(), from, kOldRecordSize);
        from = aside.data();
      }
      ConvertRecord(from, *before, newRecords[i]);
      before = &newRecords[i];
    }
    if (records > 0) {
      blocks.last = *before;
      StopUnlessDone(dos.Write(temp, block.first(records * kNewRecordSize)), Operation::kWriteRecord);
    }
    if (got.count % kOldRecordSize != 0) Stop(dos::DosError::kReadShort, Operation::kReadRecord);
    if (got.count < block.size() - kGap) break;
  }
  StopUnlessDone(dos.FinishWrites(), Operation::kWriteRecord);
  return 0;
}

// Going back, the messages are the revert's own, in English: ASCII, with the DOS name
// as the program built it.
void Say(dos::DosServices& dos, std::string_view before, const ShortText& name, std::string_view after) {
  ShowMessage(dos, Join({before, name.View(), after}).View());
}

void SayBackAbsent(dos::DosServices& dos, const ShortText& name) {
  Say(dos, "The data file ", name, " is absent; nothing to revert.");
}

void SayBackLeftAlone(dos::DosServices& dos, const ShortText& name, FileLayout layout) {
  switch (layout) {
    case FileLayout::kOld: Say(dos, "The data file ", name, " is in the old layout already; nothing to revert."); break;
    case FileLayout::kEither:
      Say(dos, "The data file ", name,
          " fits both layouts by its size and content; taken as the old one, as a forward run takes it: nothing "
          "to revert.");
      break;
    case FileLayout::kNeither:
    case FileLayout::kNew:
      Say(dos, "The data file ", name, " is no whole number of records of either layout; left alone.");
      break;
  }
}

void SayBackRefused(dos::DosServices& dos, const ShortText& name, Refusal refusal) {
  switch (refusal) {
    case Refusal::kCannotOpen: Say(dos, "The data file ", name, " cannot be opened; nothing changed."); break;
    case Refusal::kBusy:
      Say(dos, "The data file ", name, " is busy (another process holds it); nothing changed.");
      break;
    case Refusal::kTemporaryHeld:
    case Refusal::kTemporaryUnavailable:
      Say(dos, "Cannot have the temporary file ", TemporaryNameFor(name), "; nothing changed.");
      break;
  }
}

void SayReverting(dos::DosServices& dos, const ShortText& name) { Say(dos, "Reverting ", name, " to the old layout"); }

void SayCannotReplace(dos::DosServices& dos, const ShortText& name) {
  Say(dos, "Cannot replace the data file ", name, "; both files are kept.");
}

void SayNoNewFields(dos::DosServices&, const ShortText&, std::uint64_t) {}

// Short enough that a long name leaves it whole on one console line (255 characters).
void SayNewFieldsInUse(dos::DosServices& dos, const ShortText& name, std::uint64_t records) {
  Say(dos, "The data file ", name,
      Join({": ", RecordsWithNewData(records),
            "; nothing changed (zorv-convert --revert --discard-new-fields drops it)."})
          .View());
}

// The way back's record loop, counting as it goes the records whose new fields hold
// data, which the old layout has no room for. In place: record i moves from 250 i to
// 210 i, front to back, after its new fields are counted, and before any record behind
// it is moved over them.
std::uint64_t RevertRecords(dos::DosServices& dos, dos::FileHandle data, dos::FileHandle temp, RecordBlocks& blocks) {
  std::uint64_t holding = 0;
  for (std::size_t turn = 0;; turn ^= 1) {
    const std::span<std::byte> block(blocks.bytes[turn]);
    const dos::ReadResult got = dos.Read(data, block);
    StopUnlessDone(got.error, Operation::kReadRecord);
    const std::size_t records = got.count / kNewRecordSize;
    for (std::size_t i = 0; i < records; ++i) {
      const std::byte* from = block.data() + i * kNewRecordSize;
      holding += HoldsNewData(from);
      RevertRecord(from, block.data() + i * kOldRecordSize);
    }
    if (records > 0) StopUnlessDone(dos.Write(temp, block.first(records * kOldRecordSize)), Operation::kWriteRecord);
    if (got.count % kNewRecordSize != 0) Stop(dos::DosError::kReadShort, Operation::kReadRecord);
    if (got.count < block.size()) break;
  }
  StopUnlessDone(dos.FinishWrites(), Operation::kWriteRecord);
  return holding;
}

std::uint64_t NothingToCount(dos::DosServices&, dos::FileHandle, RecordBlocks&) { return 0; }

std::uint64_t CountNewData(dos::DosServices& dos, dos::FileHandle data, RecordBlocks& blocks) {
  const std::span<std::byte> block(blocks.bytes[0]);
  std::uint64_t holding = 0;
  for (;;) {
    const dos::ReadResult got = dos.Read(data, block);
    StopUnlessDone(got.error, Operation::kReadRecord);
    holding += CountRecordsWithNewData(block.first(got.count));
    if (got.count % kNewRecordSize != 0) Stop(dos::DosError::kReadShort, Operation::kReadRecord);
    if (got.count < block.size()) return holding;
  }
}

std::string_view ForwardLeftAloneWords(FileLayout layout) {
  return layout == FileLayout::kNew ? "already in the new layout; nothing to do"
                                    : "not a whole number of records of either layout; left alone";
}

std::string_view BackLeftAloneWords(FileLayout layout) {
  switch (layout) {
    case FileLayout::kOld: return "already in the old layout; nothing to revert";
    case FileLayout::kEither:
      return "either layout by its size and content, taken as the old one, as a forward run takes it; nothing to "
             "revert";
    case FileLayout::kNeither:
    case FileLayout::kNew: break;
  }
  return "not a whole number of records of either layout; left alone";
}

// Every hook of a way set: a missing one is a compile error in every compiler (g++ warns
// of a designated initializer left out, clang does not).
constexpr bool Complete(const Way& way) {
  return way.sayRenameFailed != nullptr && way.isDue != nullptr && way.isDone != nullptr && way.sayAbsent != nullptr &&
         way.sayLeftAlone != nullptr && way.sayRefused != nullptr && way.sayReplacing != nullptr &&
         way.sayNewFieldsInUse != nullptr && way.copyRecords != nullptr && way.countNewData != nullptr &&
         way.lookLeftAlone != nullptr && !way.lookHeading.empty() && !way.verb.empty() && way.fromRecordSize != 0 &&
         way.toRecordSize != 0;
}

// A file in either layout is taken for an old one, as the analyzer's own converter took it.
constexpr Way kForwardWay = {
    .fromRecordSize = kOldRecordSize,
    .toRecordSize = kNewRecordSize,
    .refusedStatus = 0,
    .sayRenameFailed = SayForwardCannotReplace,
    .refusesUnopenable = false,
    .announcesOnceCounted = false,
    .isDue = [](FileLayout layout) { return layout == FileLayout::kOld || layout == FileLayout::kEither; },
    .isDone = [](FileLayout layout) { return layout == FileLayout::kNew; },
    .sayAbsent = SayForwardAbsent,
    .sayLeftAlone = SayForwardLeftAlone,
    .sayRefused = SayForwardRefused,
    .sayReplacing = SayConverting,
    .sayNewFieldsInUse = SayNoNewFields,
    .copyRecords = ConvertRecords,
    .countNewData = NothingToCount,
    .lookHeading = "Dry run: nothing is created, changed or removed.",
    .verb = "convert",
    .lookLeftAlone = ForwardLeftAloneWords,
};

// The mirror: a file in the new layout alone is reverted; one in either is old already.
constexpr Way kBackWay = {
    .fromRecordSize = kNewRecordSize,
    .toRecordSize = kOldRecordSize,
    .refusedStatus = 3,
    .sayRenameFailed = SayCannotReplace,
    .refusesUnopenable = true,
    .announcesOnceCounted = true,
    .isDue = [](FileLayout layout) { return layout == FileLayout::kNew; },
    .isDone = [](FileLayout layout) { return layout == FileLayout::kOld || layout == FileLayout::kEither; },
    .sayAbsent = SayBackAbsent,
    .sayLeftAlone = SayBackLeftAlone,
    .sayRefused = SayBackRefused,
    .sayReplacing = SayReverting,
    .sayNewFieldsInUse = SayNewFieldsInUse,
    .copyRecords = RevertRecords,
    .countNewData = CountNewData,
    .lookHeading = "Dry run of the way back (--revert): nothing is created, changed or removed.",
    .verb = "revert",
    .lookLeftAlone = BackLeftAloneWords,
};
static_assert(Complete(kForwardWay) && Complete(kBackWay));

}  // namespace

const Way kForward = kForwardWay;
const Way kBack = kBackWay;

}  // namespace zorv
