#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dos/dos_services.h"
#include "text/shown.h"

namespace zorv::testing {

// In-memory DOS services: files by exact DOS name, every console line kept, and
// failures injected per operation so that tests reach every branch of the run.
struct FakeDos final : dos::DosServices, dos::HostLook {
  // The services, one each, as faults aim at them and `calls` names them.
  enum class Call {
    kOpenRead,
    kLock,
    kCreateReplacing,
    kRead,
    kWrite,
    kStatus,
    kStatusOf,
    kSync,
    kClose,
    kRename,
    kDiscard,
    kSyncDirectoryOf,
    kMakeDir,
    kWriteLine,
    kProbeReplacing,
    kProbeRename,
    kStillNamed,
    kProbeRoom,
  };
  // A switch, so that a new call without its name does not compile (-Wswitch).
  static constexpr std::string_view NameOf(Call call) {
    switch (call) {
      case Call::kOpenRead: return "OpenRead";
      case Call::kLock: return "Lock";
      case Call::kCreateReplacing: return "CreateReplacing";
      case Call::kRead: return "Read";
      case Call::kWrite: return "Write";
      case Call::kStatus: return "Status";
      case Call::kStatusOf: return "StatusOf";
      case Call::kSync: return "Sync";
      case Call::kClose: return "Close";
      case Call::kRename: return "Rename";
      case Call::kDiscard: return "Discard";
      case Call::kSyncDirectoryOf: return "SyncDirectoryOf";
      case Call::kMakeDir: return "MakeDir";
      case Call::kWriteLine: return "WriteLine";
      case Call::kProbeReplacing: return "ProbeReplacing";
      case Call::kProbeRename: return "ProbeRename";
      case Call::kStillNamed: return "StillNamed";
      case Call::kProbeRoom: return "ProbeRoom";
    }
    return {};
  }

  // Written {.call = Call::kRead, .name = "zorv.cfg", .error = DosError::kReadFault}.
  struct Fault {
    Call call;
    std::string_view name = {};  // the file it concerns; empty for any (a literal, or a name the test keeps)
    int skip = 0;                // matching calls that still succeed first
    dos::DosError error = dos::DosError::kGeneralFailure;
    dos::Cause cause = dos::Cause::kHost;  // what the failure says of itself, where a test needs it
  };
  // An open file: the name it was opened by, and the file itself (its inode), which a
  // rename over that name does not change.
  struct Handle {
    std::string name;
    std::uint64_t inode = 0;
    std::size_t position = 0;
    bool open = true;
    std::uint64_t size = 0;  // the file's, as last seen under its name
    std::int64_t modified = 0;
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
  std::vector<std::string> madeDirs;  // every attempt, in order
  std::vector<std::string> calls;     // "Operation name", in order
  std::string console;                // lines as written, CR LF included
  std::vector<Fault> faults;
  std::vector<Handle> handles;

  int closedTwice = 0;

  bool AllClosed() const {
    for (const Handle& handle : handles)
      if (handle.open) return false;
    return true;
  }

  void Expect(const ShortText&) override {}

  dos::OpenResult OpenRead(const ShortText& name) override {
    const std::string key(name.View());
    if (const auto error = Injected(Call::kOpenRead, key)) return {{}, *error};
    if (directories.count(key)) return {{}, dos::DosError::kAccessDenied};
    if (!files.count(key)) return {{}, dos::DosError::kFileNotFound};
    return {NewHandle(key), dos::DosError::kNoError};
  }

  // A fake has no other users: its settings are as anyone's.
  dos::OpenResult OpenSettings(const ShortText& name) override { return OpenRead(name); }

  dos::Failure Lock(dos::FileHandle file) override {
    const std::string& name = handles.at(Index(file)).name;
    if (const auto error = Injected(Call::kLock, name)) return *error;
    return heldByOthers.count(name) ? dos::DosError::kSharingViolation : dos::DosError::kNoError;
  }

  dos::OpenResult CreateReplacing(const ShortText& name, dos::FileHandle model) override {
    const std::string key(name.View());
    if (const auto error = Injected(Call::kCreateReplacing, key)) return {{}, *error};
    if (directories.count(key) || key == handles.at(Index(model)).name) return {{}, dos::DosError::kAccessDenied};
    if (heldByOthers.count(key)) return {{}, dos::DosError::kSharingViolation};
    files[key].clear();
    inodes[key] = ++lastInode;
    return {NewHandle(key), dos::DosError::kNoError};
  }

  dos::ReadResult Read(dos::FileHandle file, std::span<std::byte> into) override {
    Handle& handle = handles.at(Index(file));
    if (const auto error = Injected(Call::kRead, handle.name)) return {0, *error};
    const std::string& content = files.at(handle.name);
    const std::size_t count = std::min(into.size(), content.size() - std::min(handle.position, content.size()));
    std::memcpy(into.data(), content.data() + handle.position, count);
    handle.position += count;
    return {count, dos::DosError::kNoError};
  }

  // A write is made only when the next call waits for it, as the host's writer thread
  // may make it that late: a caller that changes the bytes before then writes the
  // changed ones.
  dos::Failure Write(dos::FileHandle file, std::span<const std::byte> bytes) override {
    MakePendingWrite();
    if (unanswered.Failed()) return std::exchange(unanswered, {});
    pendingWrite = {file, bytes};
    return {};
  }

  dos::Failure FinishWrites() override {
    MakePendingWrite();
    return std::exchange(unanswered, {});
  }

  void Reserve(dos::FileHandle file, std::uint64_t size) override {
    calls.push_back("Reserve " + handles.at(Index(file)).name + " " + std::to_string(size));
  }

  // The open file's own status: the file under its name while the name still leads to
  // it; once another file has taken the name, the file as it was last seen.
  dos::StatusResult Status(dos::FileHandle file) override {
    Handle& handle = handles.at(Index(file));
    if (const auto error = Injected(Call::kStatus, handle.name)) return {{}, *error};
    if (files.count(handle.name) && InodeOf(handle.name) == handle.inode) {
      const dos::FileStatus now = StatusNow(handle.name);
      handle.size = now.size;
      handle.modified = now.modifiedNanoseconds;
      return {now, dos::DosError::kNoError};
    }
    return {{handle.size, 1, handle.inode, handle.modified}, dos::DosError::kNoError};
  }

  dos::StatusResult StatusOf(const ShortText& name) override {
    const std::string key(name.View());
    if (const auto error = Injected(Call::kStatusOf, key)) return {{}, *error};
    if (!files.count(key)) return {{}, dos::DosError::kFileNotFound};
    return {StatusNow(key), dos::DosError::kNoError};
  }

  dos::Failure Sync(dos::FileHandle file) override {
    MakePendingWrite();
    return Injected(Call::kSync, handles.at(Index(file)).name).value_or(dos::Failure{});
  }

  dos::Failure Close(dos::FileHandle file) override {
    MakePendingWrite();
    Handle& handle = handles.at(Index(file));
    if (!handle.open) {
      ++closedTwice;  // a second close is a fault of the caller, seen even where it is ignored
      return dos::DosError::kInvalidHandle;
    }
    handle.open = false;
    return Injected(Call::kClose, handle.name).value_or(dos::Failure{});
  }

  dos::Failure Rename(const ShortText& from, const ShortText& to) override {
    const std::string source(from.View()), target(to.View());
    if (const auto error = Injected(Call::kRename, target)) return *error;
    if (!files.count(source)) return dos::DosError::kFileNotFound;
    files[target] = files.at(source);
    files.erase(source);
    inodes[target] = InodeOf(source);
    inodes.erase(source);
    return dos::DosError::kNoError;
  }

  void Discard(dos::FileHandle temp) override {
    MakePendingWrite();
    Handle& handle = handles.at(Index(temp));
    Injected(Call::kDiscard, handle.name);
    files.erase(handle.name);
    handle.open = false;
  }

  dos::Failure SyncDirectoryOf(const ShortText& name, dos::FileHandle) override {
    return Injected(Call::kSyncDirectoryOf, std::string(name.View())).value_or(dos::Failure{});
  }

  dos::Failure MakeDir(const ShortText& name) override {
    const std::string key(name.View());
    madeDirs.push_back(key);
    if (const auto error = Injected(Call::kMakeDir, key)) return *error;
    return directories.insert(key).second ? dos::DosError::kNoError : dos::DosError::kAccessDenied;
  }

  dos::Failure WriteLine(std::string_view line) override {
    if (const auto error = Injected(Call::kWriteLine, "")) return *error;
    console.append(line).append("\r\n");
    return dos::DosError::kNoError;
  }

  dos::Failure ProbeReplacing(const ShortText& name, dos::FileHandle model) override {
    const std::string key(name.View());
    if (const auto error = Injected(Call::kProbeReplacing, key)) return *error;
    if (directories.count(key) || key == handles.at(Index(model)).name) return dos::DosError::kAccessDenied;
    return heldByOthers.count(key) ? dos::DosError::kSharingViolation : dos::DosError::kNoError;
  }

  dos::Failure ProbeRename(const ShortText& dataName, dos::FileHandle) override {
    return Injected(Call::kProbeRename, std::string(dataName.View())).value_or(dos::Failure{});
  }

  dos::Failure StillNamed(const ShortText& name, dos::FileHandle file) override {
    const std::string key(name.View());
    if (const auto error = Injected(Call::kStillNamed, key)) return *error;
    const bool same = files.count(key) && InodeOf(key) == handles.at(Index(file)).inode;
    return same ? dos::DosError::kNoError : dos::DosError::kReadShort;
  }

  dos::Failure ProbeRoom(const ShortText& name, std::uint64_t) override {
    return Injected(Call::kProbeRoom, std::string(name.View())).value_or(dos::Failure{});
  }

  // The look's questions, answered from the same files: a DOS name is its own host path;
  // a name on a drive other than C: has none. `reports` answers for a name as told.
  std::map<std::string, dos::NameReport> reports;

  std::string DescribeConsole() override { return "the fake's console"; }
  bool ConsoleIsDos() override { return true; }
  dos::NameReport Describe(const ShortText& name, bool asDirectory) override {
    const std::string key(name.View().substr(0, asDirectory ? dos::kDirNameLimit : dos::kFileNameLimit));
    if (const auto told = reports.find(key); told != reports.end()) return told->second;
    dos::NameReport report;
    if (key.size() >= 2 && key[1] == ':' && key[0] != 'C') {
      report.unmapped = {dos::DosError::kInvalidDrive, dos::Cause::kNoSuchDrive};
      report.unmapped.drive = key[0];
      return report;
    }
    report.hostPath = key;
    report.what = files.count(key)         ? "regular file, " + std::to_string(files.at(key).size()) + " bytes"
                  : directories.count(key) ? "directory"
                                           : "nothing";
    report.exists = files.count(key) || directories.count(key);
    report.isRegularFile = files.count(key) != 0;
    report.links = report.isRegularFile ? 1 : 0;
    return report;
  }
  std::vector<std::string> EntriesOf(const ShortText& directory) override {
    std::vector<std::string> entries;
    const std::string prefix(directory.View() == "." ? ".\\" : std::string(directory.View()));
    for (const auto& [name, content] : files) {
      if (name.rfind(prefix, 0) == 0 && name.find('\\', prefix.size()) == std::string::npos)
        entries.push_back(name.substr(prefix.size()));
    }
    return entries;
  }
  std::string Rendered(std::string_view line) override { return ShownCp866(line); }

 private:
  std::uint64_t lastInode = 0;
  std::optional<std::pair<dos::FileHandle, std::span<const std::byte>>> pendingWrite;
  dos::Failure unanswered;  // of the last write made, until a call answers it

  void MakePendingWrite() {
    if (!pendingWrite) return;
    const auto [file, bytes] = *std::exchange(pendingWrite, std::nullopt);
    Handle& handle = handles.at(Index(file));
    if (const auto error = Injected(Call::kWrite, handle.name)) {
      unanswered = *error;
      return;
    }
    files.at(handle.name).append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ++modified[handle.name];
  }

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
    const dos::FileStatus now = StatusNow(name);
    handles.push_back({name, now.inode, 0, true, now.size, now.modifiedNanoseconds});
    return {static_cast<int>(handles.size() - 1)};
  }

  std::size_t Index(dos::FileHandle file) const { return static_cast<std::size_t>(file.id); }

  std::optional<dos::Failure> Injected(Call call, const std::string& name) {
    const std::string operation(NameOf(call));
    calls.push_back(name.empty() ? operation : operation + " " + name);
    if (onCall) onCall(*this, calls.back());
    for (Fault& fault : faults) {
      if (fault.call != call || (!fault.name.empty() && fault.name != name)) continue;
      if (fault.skip-- > 0) continue;
      return dos::Failure(fault.error, fault.cause);
    }
    return std::nullopt;
  }
};

}  // namespace zorv::testing
