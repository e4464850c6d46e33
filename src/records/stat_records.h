#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zorv {

// A text field as it stands in a record: a length byte, then `Capacity` character
// bytes of which only the first `length` mean anything.
template <std::size_t Capacity>
struct TextField {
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

// Records move in blocks so that a large file costs few system calls: 4,100 records,
// 861,000 bytes in and 1,025,000 out, about a megabyte a call, and a fixed few
// megabytes of memory whatever the file's size. A block is a whole number of common
// blocks, so that the content test can read through the same buffer. (Smaller writes,
// 64 KiB, cost more on a disk, where each starts its own writeback, and gain nothing in
// memory.)
inline constexpr std::size_t kRecordsPerBlock = 4100;
static_assert(kRecordsPerBlock * kOldRecordSize % kCommonBlockSize == 0);

// The fields of both layouts by position, for whatever reads them as bytes: a text is
// a length byte and `capacity` characters, a number four little-endian bytes.
struct FieldSpec {
  const char* name;
  std::size_t offset;
  std::size_t capacity;  // of a text; 0 for a number
};

inline constexpr std::array<FieldSpec, 15> kNewFields = {{
    {"Text1", 0, 40},
    {"Text2", 41, 10},
    {"Text3", 52, 8},
    {"Text4", 61, 19},
    {"Text5", 81, 25},
    {"Text6", 107, 25},
    {"Text7", 133, 68},
    {"Number1", 202, 0},
    {"Number2", 206, 0},
    // the new layout's own
    {"Text8", 210, 19},
    {"Number3", 230, 0},
    {"Number4", 234, 0},
    {"Number5", 238, 0},
    {"Number6", 242, 0},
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
// The structs name the same fields at the same places.
static_assert(kNewFields[0].offset == offsetof(OldStatRecord, Text1) &&
              kNewFields[1].offset == offsetof(OldStatRecord, Text2) &&
              kNewFields[2].offset == offsetof(OldStatRecord, Text3) &&
              kNewFields[3].offset == offsetof(OldStatRecord, Text4) &&
              kNewFields[4].offset == offsetof(OldStatRecord, Text5) &&
              kNewFields[5].offset == offsetof(OldStatRecord, Text6) &&
              kNewFields[6].offset == offsetof(OldStatRecord, Text7) &&
              kNewFields[7].offset == offsetof(OldStatRecord, Number1) &&
              kNewFields[8].offset == offsetof(OldStatRecord, Number2) &&
              kNewFields[9].offset == offsetof(NewStatRecord, Text8) &&
              kNewFields[10].offset == offsetof(NewStatRecord, Number3) &&
              kNewFields[14].offset == offsetof(NewStatRecord, Number7));

inline constexpr std::size_t kOldTextCount = 7;  // Text1 .. Text7, the first fields

// The copy rule of a text field: the length, cut to the capacity, and that many
// characters. The bytes after them keep whatever an earlier record left in the output:
// the analyzer reads only up to the length, and the files it wrote itself look the same.
//
// The record loop is the program's one hot path, so the rule is applied to a whole
// record at once, 16 bytes at a time: each output byte is the input's where the rule
// takes it (a length byte, a number, a character within its field's length), else it
// stays as it was. Which bytes those are follows from the field table and the seven
// lengths alone. The vectors are GCC's and Clang's own, plain SSE2 on x86-64 and
// portable elsewhere.
namespace conversion {

using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
inline constexpr std::size_t kChunk = 16;
inline constexpr std::size_t kChunks = kOldRecordSize / kChunk;  // 13, bytes 0 to 207; the last two on their own
inline constexpr std::uint8_t kFromInput = kOldTextCount;        // "field" of a length byte or a number

struct ByteRole {
  std::array<std::uint8_t, kOldRecordSize> field{};     // the text field a character byte belongs to
  std::array<std::uint8_t, kOldRecordSize> position{};  // its place in the field, 1 to the capacity
};

inline constexpr ByteRole kRoles = [] {
  ByteRole roles;
  roles.field.fill(kFromInput);
  for (std::size_t f = 0; f < kOldTextCount; ++f) {
    for (std::size_t c = 1; c <= kNewFields[f].capacity; ++c) {
      roles.field[kNewFields[f].offset + c] = static_cast<std::uint8_t>(f);
      roles.position[kNewFields[f].offset + c] = static_cast<std::uint8_t>(c);
    }
  }
  return roles;
}();

// 0xFF for each byte of chunk `Chunk` that holds a character of `Field` (or, for
// kFromInput, a length byte or a number).
template <std::size_t Chunk, std::size_t Field>
inline constexpr std::array<std::uint8_t, kChunk> kMembers = [] {
  std::array<std::uint8_t, kChunk> members{};
  for (std::size_t j = 0; j < kChunk; ++j) members[j] = kRoles.field[Chunk * kChunk + j] == Field ? 0xFF : 0;
  return members;
}();

template <std::size_t Chunk, std::size_t Field>
inline constexpr bool kPresent = [] {
  for (std::uint8_t member : kMembers<Chunk, Field>) {
    if (member != 0) return true;
  }
  return false;
}();

inline Bytes16 Load(const void* at) {
  Bytes16 bytes;
  std::memcpy(&bytes, at, sizeof bytes);
  return bytes;
}

// The bytes of the chunk that come from the input: those of the text fields within
// their lengths, and those always taken. Each byte is given the length of its field
// (255 where it is always taken, at position 0), so that one comparison decides them all.
template <std::size_t Chunk, std::size_t... Field>
Bytes16 TakenFromInput(const std::array<std::uint8_t, kOldTextCount>& lengths, std::index_sequence<Field...>) {
  const Bytes16 positions = Load(kRoles.position.data() + Chunk * kChunk);
  Bytes16 fieldLengths = Load(kMembers<Chunk, kFromInput>.data());
  const auto add = [&]<std::size_t F>() {
    if constexpr (kPresent<Chunk, F>) fieldLengths |= Load(kMembers<Chunk, F>.data()) & lengths[F];
  };
  (add.template operator()<Field>(), ...);
  return reinterpret_cast<Bytes16>(positions <= fieldLengths);
}

template <std::size_t... Chunk>
void ApplyCopyRule(const std::byte* from, const std::byte* before, std::byte* to,
                   const std::array<std::uint8_t, kOldTextCount>& lengths, std::index_sequence<Chunk...>) {
  const auto blend = [&]<std::size_t C>() {
    const Bytes16 taken = TakenFromInput<C>(lengths, std::make_index_sequence<kOldTextCount>{});
    const Bytes16 merged = (Load(from + C * kChunk) & taken) | (Load(before + C * kChunk) & ~taken);
    std::memcpy(to + C * kChunk, &merged, sizeof merged);
  };
  (blend.template operator()<Chunk>(), ...);
}

}  // namespace conversion

// Converts one record (its 210 bytes at `from`) into `out`: the seven texts by the copy
// rule over `before`, the output record of the record before (or zero at the start;
// it may be `out` itself), the two numbers as they are, Text8 empty (its characters
// zero, as they always are) and the five new numbers zero.
inline void ConvertRecord(const std::byte* from, const NewStatRecord& before, NewStatRecord& out) {
  auto* to = reinterpret_cast<std::byte*>(&out);
  std::array<std::uint8_t, kOldTextCount> lengths;
  for (std::size_t f = 0; f < kOldTextCount; ++f) {
    lengths[f] = static_cast<std::uint8_t>(
        std::min<std::size_t>(std::to_integer<std::size_t>(from[kNewFields[f].offset]), kNewFields[f].capacity));
  }
  conversion::ApplyCopyRule(from, reinterpret_cast<const std::byte*>(&before), to, lengths,
                            std::make_index_sequence<conversion::kChunks>{});
  std::memcpy(to + conversion::kChunks * conversion::kChunk, from + conversion::kChunks * conversion::kChunk,
              kOldRecordSize - conversion::kChunks * conversion::kChunk);  // the end of Number2
  for (std::size_t f = 0; f < kOldTextCount; ++f) to[kNewFields[f].offset] = static_cast<std::byte>(lengths[f]);
  std::memset(to + kOldRecordSize, 0, kNewRecordSize - kOldRecordSize);
}

// The same, in place: `out` holds the output record of the record before.
inline void ConvertRecord(const OldStatRecord& in, NewStatRecord& out) {
  ConvertRecord(reinterpret_cast<const std::byte*>(&in), out, out);
}

// Going back: a 250-byte record becomes its first 210 bytes, as they stand. The two
// layouts match there field for field, so nothing is re-derived, cut or re-padded.
// `to` may overlap `from`, as in a block reverted in place (where only the first few
// records do: the rest are a plain copy).
inline void RevertRecord(const std::byte* from, std::byte* to) {
  if (to + kOldRecordSize <= from) {
    std::memcpy(to, from, kOldRecordSize);
  } else {
    std::memmove(to, from, kOldRecordSize);
  }
}

// The fields the new layout adds, as the texts of both programs name them.
inline constexpr std::string_view kNewFieldNames = "Text8, Number3 to Number7";

// Whether a 250-byte record holds data in the new fields (Text8, Number3 to Number7):
// some byte from 210 on that is not zero, as the converter never writes one.
inline bool HoldsNewData(const std::byte* record) {
  // Five words, or-ed: no branch a byte, in the record loop of the way back.
  std::uint64_t any = 0;
  for (std::size_t at = kOldRecordSize; at < kNewRecordSize; at += sizeof any) {
    std::uint64_t word;
    std::memcpy(&word, record + at, sizeof word);
    any |= word;
  }
  return any != 0;
}

// How many of the 250-byte records in `records` hold data in the new fields.
inline std::uint64_t CountRecordsWithNewData(std::span<const std::byte> records) {
  std::uint64_t holding = 0;
  for (std::size_t at = 0; at + kNewRecordSize <= records.size(); at += kNewRecordSize) {
    holding += HoldsNewData(records.data() + at);
  }
  return holding;
}

// Whether every text length of the first `Fields` fields is within its capacity.
template <std::size_t Fields>
constexpr bool TextsFit(const std::byte* record) {
  for (std::size_t f = 0; f < Fields; ++f) {
    if (kNewFields[f].capacity > 0 &&
        std::to_integer<std::size_t>(record[kNewFields[f].offset]) > kNewFields[f].capacity) {
      return false;
    }
  }
  return true;
}

// Evidence, gathered block by block, that a file whose size suits both layouts was
// written in the new one: every 250-byte record is well formed, and read as 210-byte
// records it is not (some length byte exceeds its field).
struct LayoutEvidence {
  bool everyNewRecordFits = true;
  bool someOldRecordOverflows = false;

  bool AlreadyConverted() const { return everyNewRecordFits && someOldRecordOverflows; }
};

// Sizes that suit both layouts, where the content has to decide.
constexpr bool SizeSuitsBothLayouts(std::uint64_t size) { return size != 0 && size % kCommonBlockSize == 0; }

enum class FileLayout {
  kOld,     // to be converted
  kNew,     // already converted
  kEither,  // well formed both ways (an empty file, or one whose content cannot tell)
  kNeither  // a size that is no whole number of records of either kind
};

// The size of a record in the layout a file is read in: the old one where either fits,
// as the converter reads such a file.
constexpr std::size_t RecordSizeOf(FileLayout layout) {
  return layout == FileLayout::kNew ? kNewRecordSize : kOldRecordSize;
}

// The layout's name, in English, as the programs show it.
constexpr std::string_view LayoutName(FileLayout layout) {
  switch (layout) {
    case FileLayout::kOld: return "old";
    case FileLayout::kNew: return "new";
    case FileLayout::kEither: return "either";
    case FileLayout::kNeither: return "neither";
  }
  return {};
}

// The converter's decision: a file is converted when it is kOld or kEither. `evidence`
// counts only where SizeSuitsBothLayouts(size).
constexpr FileLayout ClassifyLayout(std::uint64_t size, const LayoutEvidence& evidence) {
  const bool old = size % kOldRecordSize == 0;
  const bool wholeNew = size % kNewRecordSize == 0;
  if (!SizeSuitsBothLayouts(size)) {
    return size == 0  ? FileLayout::kEither
           : old      ? FileLayout::kOld
           : wholeNew ? FileLayout::kNew
                      : FileLayout::kNeither;
  }
  if (evidence.AlreadyConverted()) return FileLayout::kNew;
  return evidence.everyNewRecordFits ? FileLayout::kEither : FileLayout::kOld;
}

// Adds one common block's evidence: read as 21 new records and as 25 old ones.
inline void AddEvidence(LayoutEvidence& evidence, std::span<const std::byte, kCommonBlockSize> block) {
  for (std::size_t at = 0; at < kCommonBlockSize; at += kNewRecordSize) {
    evidence.everyNewRecordFits &= TextsFit<kNewFields.size()>(block.data() + at);
  }
  for (std::size_t at = 0; at < kCommonBlockSize; at += kOldRecordSize) {
    evidence.someOldRecordOverflows |= !TextsFit<kOldFieldCount>(block.data() + at);
  }
}

// Gathers the evidence of a whole file of `size` bytes, read into `buffer` (a whole number of common
// blocks) by `read(span)`, which answers how many bytes it got. A file that ends before
// `size` answers nothing. Reading stops once a new-layout record is malformed: that
// alone decides.
template <typename Read>
std::optional<LayoutEvidence> GatherEvidence(std::uint64_t size, std::span<std::byte> buffer, Read read) {
  LayoutEvidence evidence;
  for (std::uint64_t done = 0; done < size && evidence.everyNewRecordFits;) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buffer.size()));
    if (read(buffer.first(wanted)) != wanted || wanted % kCommonBlockSize != 0) return std::nullopt;
    for (std::size_t at = 0; at < wanted; at += kCommonBlockSize) {
      AddEvidence(evidence, buffer.subspan(at).first<kCommonBlockSize>());
    }
    done += wanted;
  }
  return evidence;
}

}  // namespace zorv
