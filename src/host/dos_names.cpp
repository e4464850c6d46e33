/*
 * Turns a DOS name into a host path by walking it component by component, the drive prefix or a
 * leading separator settling where the walk starts. A component is looked up as spelled, then
 * without regard to case in the directory reached so far, so later lookups depend on the spelling
 * found earlier. Nothing is created, and the answer reflects the directories only as they stood
 * during the call.
 */
#include "host/dos_names.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>

#include "config/up_case_cyr.h"
#include "support/cp866.h"

namespace zorv::host {
namespace {

constexpr bool IsSeparator(char c) { return c == '\\' || c == '/'; }

constexpr bool IsForbidden(char c) {
  // The cast matters where char is signed: bytes of 0x80 and above would be negative there and
  // count as control bytes.
  return static_cast<unsigned char>(c) < 0x20 || std::string_view("\"*?<>|:").find(c) != std::string_view::npos;
}

std::string FoldCase(std::string_view cp866Bytes) {
  std::string folded(cp866Bytes);
  for (char& c : folded) c = UpCaseCyr(c);
  return folded;
}

// The host entry of `parent` that `component` names without regard to case, or empty.
std::string FindByFoldedCase(const std::string& parent, std::string_view component) {
  DIR* directory = opendir(parent.c_str());
  if (directory == nullptr) return {};
  const std::string wanted = FoldCase(component);
  std::string best;
  std::string asCp866;
  while (const dirent* entry = readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !cp866::FromUtf8(name, asCp866)) continue;
    // readdir promises no order, so the smallest name wins: with Data.txt and data.txt present,
    // DATA.TXT finds Data.txt whichever comes first.
    if (FoldCase(asCp866) == wanted && (best.empty() || name < best)) best = name;
  }
  closedir(directory);
  return best;
}

HostName Unmappable(DosError error) {
  HostName mapped;
  mapped.error = error;
  return mapped;
}

}  // namespace

const char* DriveFromEnvironment(char upperCaseLetter) {
  const std::string variable = std::string("ZORV_DRIVE_") + upperCaseLetter;
  const char* directory = std::getenv(variable.c_str());
  return directory != nullptr && *directory != '\0' ? directory : nullptr;
}

HostName MapDosName(std::string_view dosName, DriveDirectory drives) {
  HostName mapped;
  std::string_view rest = dosName;
  const bool hasDrive = rest.size() >= 2 && rest[1] == ':' &&
                        ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'));
  if (hasDrive) {
    const char* directory = drives(UpCaseCyr(rest[0]));
    if (directory == nullptr) return Unmappable(kInvalidDrive);
    mapped.path = directory;
    rest.remove_prefix(2);
    // True for C: as well as C:\, since an empty rest has no other character either; MakeDir
    // refuses such a name.
    mapped.driveRoot = rest.find_first_not_of("\\/") == std::string_view::npos;
  } else if (rest.empty()) {
    return Unmappable(kPathNotFound);
  } else {
    mapped.path.assign(1, IsSeparator(rest.front()) ? '/' : '.');
  }
  for (char c : rest) {
    if (IsForbidden(c)) return Unmappable(kPathNotFound);
  }

  // Once a component is missing, nothing below it can exist to be looked up.
  bool parentExists = true;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find_first_of("\\/"), rest.size());
    const std::string_view component = rest.substr(0, end);
    // Takes the separator along, if there is one: A\B leaves B, and then B leaves nothing.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (component.empty()) continue;

    std::string spelling = cp866::ToUtf8(component);
    if (component != "." && component != ".." && parentExists) {
      struct stat entry {};
      const std::string exact = mapped.path + "/" + spelling;
      // lstat, so that a link counts as an entry even when its target is gone.
      if (lstat(exact.c_str(), &entry) != 0) {
        std::string found = FindByFoldedCase(mapped.path, component);
        parentExists = !found.empty();
        if (parentExists) spelling = std::move(found);
      }
    }
    if (mapped.path.back() != '/') mapped.path += '/';
    mapped.path += spelling;
  }
  return mapped;
}

}  // namespace zorv::host
