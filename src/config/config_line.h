#pragma once

#include "text/short_text.h"

namespace zorv {

struct ConfigLine {
  ShortText Key;
  ShortText Value;
};

// Splits one line of zorv.cfg into its upper-cased key and its value. Every line has
// a key, possibly empty; a blank line or one starting with ";" has neither.
ConfigLine ParseConfigLine(const ShortText& line);

// Removes one pair of double quotes that encloses the whole text.
void StripQuotes(ShortText& text);

}  // namespace zorv
