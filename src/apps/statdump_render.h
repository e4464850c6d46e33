#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "records/stat_records.h"

// What zorv-statdump prints, as text: pure, so that a table test can pin every shape
// without starting a process.
namespace zorv::statdump {

// A host path, as given, as a JSON string: UTF-8 as it is, and a byte that is not
// part of valid UTF-8 as U+FFFD, since JSON text must be UTF-8.
std::string PathInJson(std::string_view path);

// The table's heading line, for records of `fields` fields and index numbers of
// `numberWidth` digits.
std::string Headings(std::size_t fields, std::size_t numberWidth);

// The opening of a JSON record: {"file":...,"layout":"..."
std::string FileAndLayout(const std::string& path, FileLayout layout);

// One record, the `index`th (from 1): a table row, or a JSON object that opens with
// `fileAndLayout`.
std::string RecordLine(bool json, const std::string& fileAndLayout, std::uint64_t index,
                       std::span<const std::byte> record, std::size_t fields, std::size_t numberWidth);

// "f.dat: old layout, 2 records of 210 bytes", without a line end.
std::string Summary(const std::string& path, std::uint64_t size, FileLayout layout);

// What decided the layout, in words.
std::string Evidence(std::uint64_t size, const LayoutEvidence& evidence);

// How many records of a new-layout file hold data in the fields the old layout has not:
// what going back (zorv-convert --revert) would drop.
std::string NewFieldsInUse(std::uint64_t records);

// The summary as one JSON object, with its line end; a new-layout file's with the
// number of records that hold data in the new fields.
std::string SummaryInJson(const std::string& path, std::uint64_t size, FileLayout layout,
                          const LayoutEvidence& evidence, std::uint64_t recordsWithNewData = 0);

}  // namespace zorv::statdump
