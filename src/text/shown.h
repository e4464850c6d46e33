#pragma once

#include <string>
#include <string_view>

#include "text/cp866.h"

// Text that reaches a terminal, shown so that nothing in it acts on the terminal: a
// control byte (ESC, BEL, BS, CR, LF, DEL) as its Unicode picture, so that a name or
// an argument can neither send a control sequence nor break, hide or forge a line.
namespace zorv {

// Host bytes (a path, an argument) as they are, but each control byte as its picture.
inline std::string ShownHostText(std::string_view bytes) {
  std::string shown;
  char picture[cp866::kMostUtf8Bytes];
  for (const char c : bytes) {
    if (cp866::IsControl(c)) {
      shown.append(picture, cp866::EncodeControlPicture(c, picture));
    } else {
      shown += c;
    }
  }
  return shown;
}

// Code page 866 text in UTF-8, each control byte as its picture.
inline std::string ShownCp866(std::string_view cp866Text) {
  std::string shown;
  char encoded[cp866::kMostUtf8Bytes];
  for (const char c : cp866Text) shown.append(encoded, cp866::EncodeShownUtf8(c, encoded));
  return shown;
}

}  // namespace zorv
