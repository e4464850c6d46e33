// Any data file through the layout decision and the conversion of the real run.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "converter/converter_run.h"
#include "fake_dos.h"

namespace {

void Require(bool property) {
  if (!property) std::abort();
}

struct TextSlot {
  std::size_t offset, capacity;
};
constexpr std::array<TextSlot, 7> kTexts = {{{0, 40}, {41, 10}, {52, 8}, {61, 19}, {81, 25}, {107, 25}, {133, 68}}};

std::uint8_t At(const std::string& bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  const std::string in(reinterpret_cast<const char*>(data), size);
  testing::FakeDos dos;
  dos.files["zorv.cfg"] = "";
  dos.files[".\\STATECHO.DAT"] = in;
  Require(ConverterRun(dos) == 0);
  Require(dos.AllClosed() && dos.files.count(".\\zorv_trf.tmp") == 0);
  const std::string& out = dos.files.at(".\\STATECHO.DAT");
  const bool converted = dos.calls.end() != std::find(dos.calls.begin(), dos.calls.end(), "Rename .\\STATECHO.DAT");

  if (!converted) {
    Require(out == in);
    // Only a size that suits both layouts can be refused for its content.
    Require(size % 210 != 0 || (size > 0 && size % 5250 == 0));
    return 0;
  }
  Require(size % 210 == 0 && out.size() == size / 210 * 250);
  for (std::size_t r = 0; r < size / 210; ++r) {
    const std::size_t i = r * 210, o = r * 250;
    for (const TextSlot& text : kTexts) {
      const std::uint8_t length = At(out, o + text.offset);
      Require(length == std::min<std::size_t>(At(in, i + text.offset), text.capacity));
      Require(out.compare(o + text.offset + 1, length, in, i + text.offset + 1, length) == 0);
    }
    Require(out.compare(o + 202, 8, in, i + 202, 8) == 0);
    Require(out.compare(o + 210, 40, std::string(40, '\0')) == 0);
  }
  // And back: the way back gives each record's first 210 bytes of the converted file,
  // and converting that again gives the converted file back.
  dos.calls.clear();
  const std::string converted250 = out;
  const RunOutcome back = Run(dos, Acting::kRun, kBack);
  Require(back.exitStatus == 0 && dos.AllClosed() && dos.closedTwice == 0);
  const std::string& reverted = dos.files.at(".\\STATECHO.DAT");
  if (back.ending != Ending::kReplaced) {
    Require(reverted == converted250);  // a converted file the content cannot tell from an old one
    return 0;
  }
  Require(reverted.size() == size);
  for (std::size_t r = 0; r < size / 210; ++r) Require(reverted.compare(r * 210, 210, converted250, r * 250, 210) == 0);
  Require(ConverterRun(dos) == 0 && dos.files.at(".\\STATECHO.DAT") == converted250);
  return 0;
}
