#pragma once

#include <cstdint>
#include <string>

#include "records/stat_records.h"
#include "text/english.h"

// The layouts in English words, as both programs say them.
namespace zorv {

// "old layout, 2 records of 210 bytes"; for a file in either layout or neither, what
// each program says of it is its own.
inline std::string LayoutAndRecords(std::uint64_t size, FileLayout layout) {
  const std::size_t recordSize = RecordSizeOf(layout);
  return std::string(LayoutName(layout)) + " layout, " + Plural(size / recordSize, "record") + " of " +
         std::to_string(recordSize) + " bytes";
}

// "no whole number of 210- or 250-byte records"
inline std::string NoWholeNumberOfRecords() {
  return "no whole number of " + std::to_string(kOldRecordSize) + "- or " + std::to_string(kNewRecordSize) +
         "-byte records";
}

// "2 records hold data in the new fields (Text8, Number3 to Number7)"
inline std::string RecordsWithNewData(std::uint64_t records) {
  return PluralWithVerb(records, "record", "holds", "hold") + " data in the new fields (" +
         std::string(kNewFieldNames) + ")";
}

}  // namespace zorv
