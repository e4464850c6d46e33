#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

namespace zorv {

// A text field as it stands in a record: a length byte, then `Capacity` character
// bytes of which only the first `length` mean anything.
template <std::size_t Capacity>
struct TextField {
  static constexpr std::size_t kCapacity = Capacity;
  std::uint8_t length;
  std::array<std::uint8_t, Capacity> chars;
};

// A 32-bit little-endian integer, kept as its bytes: the converter moves it unread.
using Int32Field = std::array<std::uint8_t, 4>;

struct OldStatRecord {
  TextField<40> Text1;
  TextField<10> Text2;
  TextField<8> Text3;
  TextField<19> Text4;
  TextField<25> Text5;
  TextField<25> Text6;
  TextField<68> Text7;
  Int32Field Number1;
  Int32Field Number2;
};

// The analyzer's new record: the old one field for field, then 40 bytes more.
struct NewStatRecord {
  OldStatRecord Old;
  TextField<19> Text8;
  Int32Field Number3;
  Int32Field Number4;
  Int32Field Number5;
  Int32Field Number6;
  Int32Field Number7;
};

inline constexpr std::size_t kOldRecordSize = 210;
inline constexpr std::size_t kNewRecordSize = 250;
// The least size that is a whole number of both layouts (25 old records, 21 new ones).
inline constexpr std::size_t kCommonBlockSize = 5250;

static_assert(std::is_trivially_copyable_v<OldStatRecord> && std::is_trivially_copyable_v<NewStatRecord>);
static_assert(sizeof(OldStatRecord) == kOldRecordSize && alignof(OldStatRecord) == 1);
static_assert(sizeof(NewStatRecord) == kNewRecordSize && alignof(NewStatRecord) == 1);
static_assert(offsetof(OldStatRecord, Text1) == 0 && offsetof(OldStatRecord, Text2) == 41 &&
              offsetof(OldStatRecord, Text3) == 52 && offsetof(OldStatRecord, Text4) == 61 &&
              offsetof(OldStatRecord, Text5) == 81 && offsetof(OldStatRecord, Text6) == 107 &&
              offsetof(OldStatRecord, Text7) == 133 && offsetof(OldStatRecord, Number1) == 202 &&
              offsetof(OldStatRecord, Number2) == 206);
static_assert(offsetof(NewStatRecord, Text8) == 210 && offsetof(NewStatRecord, Number3) == 230 &&
              offsetof(NewStatRecord, Number4) == 234 && offsetof(NewStatRecord, Number5) == 238 &&
              offsetof(NewStatRecord, Number6) == 242 && offsetof(NewStatRecord, Number7) == 246);
static_assert(kCommonBlockSize % kOldRecordSize == 0 && kCommonBlockSize % kNewRecordSize == 0);

// The fields of both layouts by position, for whatever reads them as bytes: a text is
// a length byte and `capacity` characters, a number four little-endian bytes.
struct FieldSpec {
  const char* name;
  std::size_t offset;
  std::size_t capacity;  // of a text; 0 for a number
};

inline constexpr std::array<FieldSpec, 15> kNewFields = {{
    {"Text1", 0, 40}, {"Text2", 41, 10}, {"Text3", 52, 8}, {"Text4", 61, 19}, {"Text5", 81, 25}, {"Text6", 107, 25},
    {"Text7", 133, 68}, {"Number1", 202, 0}, {"Number2", 206, 0},
    // the new layout's own
    {"Text8", 210, 19}, {"Number3", 230, 0}, {"Number4", 234, 0}, {"Number5", 238, 0}, {"Number6", 242, 0},
    {"Number7", 246, 0},
}};
inline constexpr std::size_t kOldFieldCount = 9;  // the first of kNewFields

constexpr bool FieldTableMatchesTheRecords() {
  std::size_t end = 0;
  for (std::size_t i = 0; i < kNewFields.size(); ++i) {
    const FieldSpec& field = kNewFields[i];
    if (field.offset != end) return false;
    end += field.capacity == 0 ? 4 : field.capacity + 1;
    if (i + 1 == kOldFieldCount && end != kOldRecordSize) return false;
  }
  return end == kNewRecordSize;
}
static_assert(FieldTableMatchesTheRecords());
static_assert(kNewFields[6].offset == offsetof(OldStatRecord, Text7) && kNewFields[9].offset == offsetof(NewStatRecord, Text8));

// Writes the length and that many characters, the length cut to the capacity. The
// bytes after them keep whatever an earlier record left in `to`: the analyzer reads
// only up to the length, and the files it wrote itself look the same.
template <std::size_t Capacity>
void CopyText(const TextField<Capacity>& from, TextField<Capacity>& to) {
  const std::uint8_t length = std::min<std::uint8_t>(from.length, Capacity);
  to.length = length;
  std::copy_n(from.chars.begin(), length, to.chars.begin());
}

// Converts one record into `out`, which must be the output record of the record
// before (or zero at the start), since it is never cleared.
inline void ConvertRecord(const OldStatRecord& in, NewStatRecord& out) {
  CopyText(in.Text1, out.Old.Text1);
  CopyText(in.Text2, out.Old.Text2);
  CopyText(in.Text3, out.Old.Text3);
  CopyText(in.Text4, out.Old.Text4);
  CopyText(in.Text5, out.Old.Text5);
  CopyText(in.Text6, out.Old.Text6);
  CopyText(in.Text7, out.Old.Text7);
  out.Old.Number1 = in.Number1;
  out.Old.Number2 = in.Number2;
  out.Text8.length = 0;
  out.Number3 = out.Number4 = out.Number5 = out.Number6 = out.Number7 = Int32Field{};
}

template <std::size_t Capacity>
constexpr bool Fits(const TextField<Capacity>& field) {
  return field.length <= Capacity;
}

constexpr bool TextsFit(const OldStatRecord& r) {
  return Fits(r.Text1) && Fits(r.Text2) && Fits(r.Text3) && Fits(r.Text4) && Fits(r.Text5) && Fits(r.Text6) &&
         Fits(r.Text7);
}

constexpr bool TextsFit(const NewStatRecord& r) { return TextsFit(r.Old) && Fits(r.Text8); }

// Evidence, gathered block by block, that a file whose size suits both layouts was
// written in the new one: every 250-byte record is well formed, and read as 210-byte
// records it is not (some length byte exceeds its field).
struct LayoutEvidence {
  bool everyNewRecordFits = true;
  bool someOldRecordOverflows = false;

  bool AlreadyConverted() const { return everyNewRecordFits && someOldRecordOverflows; }
};

// Sizes that suit both layouts, where the content has to decide.
constexpr bool ContentDecides(std::uint64_t size) { return size != 0 && size % kCommonBlockSize == 0; }

enum class FileLayout {
  kOld,     // to be converted
  kNew,     // already converted
  kEither,  // well formed both ways (an empty file, or one whose content cannot tell)
  kNeither  // a size that is no whole number of records of either kind
};

// The converter's decision: a file is converted when it is kOld or kEither. `evidence`
// counts only where ContentDecides(size).
constexpr FileLayout ClassifyLayout(std::uint64_t size, const LayoutEvidence& evidence) {
  const bool old = size % kOldRecordSize == 0;
  const bool young = size % kNewRecordSize == 0;
  if (!ContentDecides(size)) {
    return size == 0 ? FileLayout::kEither : old ? FileLayout::kOld : young ? FileLayout::kNew : FileLayout::kNeither;
  }
  if (evidence.AlreadyConverted()) return FileLayout::kNew;
  return evidence.everyNewRecordFits ? FileLayout::kEither : FileLayout::kOld;
}

inline void Weigh(LayoutEvidence& evidence, std::span<const std::byte, kCommonBlockSize> block) {
  std::array<NewStatRecord, kCommonBlockSize / kNewRecordSize> asNew;
  std::array<OldStatRecord, kCommonBlockSize / kOldRecordSize> asOld;
  std::memcpy(asNew.data(), block.data(), kCommonBlockSize);
  std::memcpy(asOld.data(), block.data(), kCommonBlockSize);
  for (const NewStatRecord& record : asNew) evidence.everyNewRecordFits &= TextsFit(record);
  for (const OldStatRecord& record : asOld) evidence.someOldRecordOverflows |= !TextsFit(record);
}

// Weighs a whole file of `size` bytes, read into `buffer` (a whole number of common
// blocks) by `read(span)`, which answers how many bytes it got. A file that ends before
// `size` answers nothing. Reading stops once a new-layout record is malformed: that
// alone decides.
template <typename Read>
std::optional<LayoutEvidence> WeighFile(std::uint64_t size, std::span<std::byte> buffer, Read read) {
  LayoutEvidence evidence;
  for (std::uint64_t done = 0; done < size && evidence.everyNewRecordFits;) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buffer.size()));
    if (read(buffer.first(wanted)) != wanted || wanted % kCommonBlockSize != 0) return std::nullopt;
    for (std::size_t at = 0; at < wanted; at += kCommonBlockSize) {
      Weigh(evidence, buffer.subspan(at).first<kCommonBlockSize>());
    }
    done += wanted;
  }
  return evidence;
}

}  // namespace zorv
