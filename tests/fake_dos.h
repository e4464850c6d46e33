#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dos/dos_services.h"

namespace zorv::testing {

// In-memory DOS services: files by exact DOS name, every console line kept, and
// failures injected per operation so that tests reach every branch of the run.
struct FakeDos final : dos::DosServices {
  struct Fault {
    std::string operation;  // "OpenRead", "Read", "Write", "Sync", "Close", ...
    std::string name;       // the file it concerns; empty for any
    int skip = 0;           // matching calls that still succeed first
    dos::DosError error = dos::kGeneralFailure;
  };
  struct Handle {
    std::string name;
    std::size_t position = 0;
    bool open = true;
  };

  std::map<std::string, std::string> files;
  std::set<std::string> directories;
  std::map<std::string, std::uint64_t> reportedSizes;  // a size that differs from the content
  std::set<std::string> heldByOthers;                  // files another process has locked
  std::map<std::string, std::uint64_t> inodes;         // given on first sight; a rename moves one
  std::map<std::string, std::int64_t> modified;        // bumped by every write
  // Another program acting during the run: called with each call, as `calls` lists
  // it, before the call takes effect.
  std::function<void(FakeDos&, const std::string& call)> onCall;
  std::vector<std::string> madeDirs;                   // every attempt, in order
  std::vector<std::string> calls;                      // "Operation name", in order
  std::string console;                                 // lines as written, CR LF included
  std::vector<Fault> faults;
  std::vector<Handle> handles;

  bool AllClosed() const {
    for (const Handle& handle : handles)
      if (handle.open) return false;
    return true;
  }

  dos::OpenResult OpenRead(const ShortText& name) override {
    const std::string key(name.View());
    if (const auto error = Injected("OpenRead", key)) return {{}, *error};
    if (directories.count(key)) return {{}, dos::kAccessDenied};
    if (!files.count(key)) return {{}, dos::kFileNotFound};
    return {NewHandle(key), dos::kNoError};
  }

  dos::DosError Lock(dos::FileHandle file) override {
    const std::string& name = handles.at(Index(file)).name;
    if (const auto error = Injected("Lock", name)) return *error;
    return heldByOthers.count(name) ? dos::kSharingViolation : dos::kNoError;
  }

  dos::OpenResult CreateReplacing(const ShortText& name, dos::FileHandle model) override {
    const std::string key(name.View());
    if (const auto error = Injected("CreateReplacing", key)) return {{}, *error};
    if (directories.count(key) || key == handles.at(Index(model)).name) return {{}, dos::kAccessDenied};
    if (heldByOthers.count(key)) return {{}, dos::kSharingViolation};
    files[key].clear();
    inodes[key] = ++lastInode;
    return {NewHandle(key), dos::kNoError};
  }

  dos::ReadResult Read(dos::FileHandle file, std::span<std::byte> into) override {
    Handle& handle = handles.at(Index(file));
    if (const auto error = Injected("Read", handle.name)) return {0, *error};
    const std::string& content = files.at(handle.name);
    const std::size_t count = std::min(into.size(), content.size() - std::min(handle.position, content.size()));
    std::memcpy(into.data(), content.data() + handle.position, count);
    handle.position += count;
    return {count, dos::kNoError};
  }

  dos::DosError Write(dos::FileHandle file, std::span<const std::byte> bytes) override {
    Handle& handle = handles.at(Index(file));
    if (const auto error = Injected("Write", handle.name)) return *error;
    files.at(handle.name).append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ++modified[handle.name];
    return dos::kNoError;
  }

  void Reserve(dos::FileHandle file, std::uint64_t size) override {
    calls.push_back("Reserve " + handles.at(Index(file)).name + " " + std::to_string(size));
  }

  dos::StatusResult Status(dos::FileHandle file) override {
    const Handle& handle = handles.at(Index(file));
    if (const auto error = Injected("Status", handle.name)) return {{}, *error};
    return {StatusNow(handle.name), dos::kNoError};
  }

  dos::StatusResult StatusOf(const ShortText& name) override {
    const std::string key(name.View());
    if (const auto error = Injected("StatusOf", key)) return {{}, *error};
    if (!files.count(key)) return {{}, dos::kFileNotFound};
    return {StatusNow(key), dos::kNoError};
  }

  dos::DosError Sync(dos::FileHandle file) override {
    return Injected("Sync", handles.at(Index(file)).name).value_or(dos::kNoError);
  }

  dos::DosError Close(dos::FileHandle file) override {
    Handle& handle = handles.at(Index(file));
    if (!handle.open) return dos::kInvalidHandle;
    handle.open = false;
    return Injected("Close", handle.name).value_or(dos::kNoError);
  }

  dos::DosError Rename(const ShortText& from, const ShortText& to) override {
    const std::string source(from.View()), target(to.View());
    if (const auto error = Injected("Rename", target)) return *error;
    if (!files.count(source)) return dos::kFileNotFound;
    files[target] = files.at(source);
    files.erase(source);
    inodes[target] = InodeOf(source);
    inodes.erase(source);
    return dos::kNoError;
  }

  dos::DosError Delete(const ShortText& name) override {
    const std::string key(name.View());
    if (const auto error = Injected("Delete", key)) return *error;
    return files.erase(key) == 1 ? dos::kNoError : dos::kFileNotFound;
  }

  dos::DosError SyncDirectoryOf(const ShortText& name, dos::FileHandle) override {
    return Injected("SyncDirectoryOf", std::string(name.View())).value_or(dos::kNoError);
  }

  dos::DosError MakeDir(const ShortText& name) override {
    const std::string key(name.View());
    madeDirs.push_back(key);
    if (const auto error = Injected("MakeDir", key)) return *error;
    return directories.insert(key).second ? dos::kNoError : dos::kAccessDenied;
  }

  dos::DosError WriteLine(std::string_view line) override {
    if (const auto error = Injected("WriteLine", "")) return *error;
    console.append(line).append("\r\n");
    return dos::kNoError;
  }

  dos::NameReport Describe(const ShortText& name, bool) override {
    const std::string key(name.View());
    dos::NameReport report{true, "/fake/" + key, "nothing", directories.count(key) != 0, files.count(key) != 0};
    if (files.count(key)) report.what = "regular file, " + std::to_string(files.at(key).size()) + " bytes";
    if (report.isDirectory) report.what = "directory";
    return report;
  }

  dos::DosError ProbeReplacing(const ShortText& name, dos::FileHandle model) override {
    const std::string key(name.View());
    if (const auto error = Injected("ProbeReplacing", key)) return *error;
    if (directories.count(key) || key == handles.at(Index(model)).name) return dos::kAccessDenied;
    return heldByOthers.count(key) ? dos::kSharingViolation : dos::kNoError;
  }

 private:
  std::uint64_t lastInode = 0;

  std::uint64_t InodeOf(const std::string& name) {
    const auto [at, added] = inodes.try_emplace(name, lastInode + 1);
    if (added) ++lastInode;
    return at->second;
  }

  dos::FileStatus StatusNow(const std::string& name) {
    const auto reported = reportedSizes.find(name);
    const std::uint64_t size = reported != reportedSizes.end() ? reported->second : files.at(name).size();
    return {size, 1, InodeOf(name), modified[name]};
  }

  dos::FileHandle NewHandle(const std::string& name) {
    handles.push_back({name});
    return {static_cast<int>(handles.size() - 1)};
  }

  std::size_t Index(dos::FileHandle file) const { return static_cast<std::size_t>(file.id); }

  std::optional<dos::DosError> Injected(const std::string& operation, const std::string& name) {
    calls.push_back(name.empty() ? operation : operation + " " + name);
    if (onCall) onCall(*this, calls.back());
    for (Fault& fault : faults) {
      if (fault.operation != operation || (!fault.name.empty() && fault.name != name)) continue;
      if (fault.skip-- > 0) continue;
      return fault.error;
    }
    return std::nullopt;
  }
};

}  // namespace zorv::testing
