#pragma once

// What every suite expects: the converter's messages as it prints them (code page 866,
// CR LF), and records in both layouts. Nothing here runs a process or needs a disk.
#include <cstdint>
#include <string>
#include <string_view>

#include "cp866_text.h"

namespace zorv::testing {

inline const std::string kTitle = "\r\nZorv ECHOSTAT.DAT converter v1.0\r\n";

inline std::string Line(std::string_view utf8) { return Cp(utf8) + "\r\n"; }
inline std::string Converting(std::string_view name) {
  return Line(std::string("Изменяю формат файла ") + std::string(name));
}
inline std::string Missing(std::string_view name) {
  return Line("Файл " + std::string(name) + " отсутствует. Конвертация не нужна.");
}
inline std::string NotOld(std::string_view name) {
  return Line("Конвертация, похоже уже проводилась, т.к. файл " + std::string(name)) +
         Line("имеет длину, которую не должен иметь файл старого формата!");
}
inline std::string CannotOpen(std::string_view name) {
  return Line("  ├─■ Не могу открыть файл " + std::string(name) + "!");
}

// An old record with the given Text1 and a number; the other texts carry fixed values.
inline std::string OldRecord(std::string_view text1, std::uint32_t number1, std::uint8_t length1 = 0) {
  std::string record(210, '\0');
  record[0] = static_cast<char>(length1 != 0 ? length1 : text1.size());
  record.replace(1, text1.size(), text1);
  record.replace(41, 3,
                 "\x02"
                 "EU");
  record.replace(133, 6, Cp("\x05Связь"));
  for (std::size_t i = 0; i < 4; ++i) record[202 + i] = static_cast<char>(number1 >> (8 * i));
  record.replace(206, 4, "\x01\x02\x03\x04");
  return record;
}

// The same record in the new layout, with `stale` behind Text1's characters.
inline std::string NewRecord(std::string_view text1, std::uint32_t number1, std::string_view stale = {}) {
  std::string record = OldRecord(text1, number1);
  record.replace(1 + text1.size(), stale.size(), stale);
  return record + std::string(40, '\0');
}

// Old records of varied texts, as many as asked; for a count that is no multiple of 25,
// only the size decides the layout.
inline std::string OldFile(std::size_t records) {
  std::string data;
  for (std::size_t i = 0; i < records; ++i) {
    data += OldRecord(std::string(i % 41, static_cast<char>('a' + i % 26)), static_cast<std::uint32_t>(i));
  }
  return data;
}

// 21 new records, the size of 25 old ones, that the content shows to be converted:
// read as old records, the third one's Text2 length would exceed its field.
inline constexpr std::size_t kOverflowingOldLength = 2 * 210 + 41;
inline std::string AlreadyConverted() {
  std::string converted(21 * 250, '\0');
  converted[kOverflowingOldLength] = 11;
  return converted;
}

}  // namespace zorv::testing
