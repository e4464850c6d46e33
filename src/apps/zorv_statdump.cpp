// zorv-statdump [OPTION]... [--] FILE...: says which layout each statistics file is in,
// by the converter's own rules, and shows its records, as a table or as JSON Lines.
// Files are host paths, as for any Unix tool.
#include <getopt.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "apps/standard_output.h"
#include "apps/statdump_render.h"
#include "records/layout_words.h"
#include "records/stat_records.h"
#include "posix/host_files.h"
#include "posix/last_word.h"
#include "text/cp866.h"
#include "text/shown.h"

namespace zorv::statdump {
namespace {

constexpr char kHelpText[] =
    "Usage: zorv-statdump [--summary] [--format=table|json] [--] FILE...\n"
    "With FILE -, standard input (read to its end first, into a temporary file).\n"
    "Says which record layout each Zorv echo statistics FILE is in, by the rules of\n"
    "zorv-convert (old, new, either, or neither), and shows its records in UTF-8.\n"
    "\n"
    "  -s, --summary        the layout, size, record count and the evidence, and no\n"
    "                       records\n"
    "      --format=FORMAT  table (the default), or json: JSON Lines, one object a\n"
    "                       record, or with --summary one a file\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "Exit status: 0 when every file was shown, 1 when one could not be, or is in\n"
    "neither layout (or standard output failed), 2 for a usage error.\n"
    "See zorv-statdump(1).\n";

struct Options {
  bool summary = false;
  bool json = false;
};

// Standard output; the first failed write is kept, to be reported once.
struct Output {
  int error = 0;

  void Put(std::string_view text) {
    if (error == 0 && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) error = errno != 0 ? errno : EIO;
  }
  bool Flush() {
    if (error == 0 && std::fflush(stdout) != 0) error = errno != 0 ? errno : EIO;
    return error == 0;
  }
};

bool Fail(const std::string& path, std::string_view reason) {
  std::fflush(stdout);  // keep a table and a message about the next file in order
  const std::string shown = ShownHostText(path);
  std::fprintf(stderr, "zorv-statdump: %s: %.*s\n", shown.c_str(), static_cast<int>(reason.size()), reason.data());
  return false;
}

// A failure in the host's words; for standard input, with what was being done, since
// "-" alone says little.
bool Fail(const std::string& path, const dos::Failure& failure) {
  return Fail(path, path == "-" ? dos::Describe(failure) : dos::Words(failure));
}

// Answers false, having said why on standard error, when the file cannot be shown.
// Tables of several files are set apart by an empty line. "-" is standard input.
bool DumpFile(const std::string& path, const Options& options, Output& out, bool& separate,
              std::span<std::byte> buffer) {
  const posix::HostOpen opened = path == "-" ? posix::SpoolStandardInput() : posix::OpenHostFile(path);
  if (!opened.directory.empty())
    return Fail(path, dos::Describe(opened.failure) + ": " + ShownHostText(opened.directory));
  if (opened.failure.Failed()) return Fail(path, opened.failure);
  const posix::OwnedHostFile owned(opened.file);
  const std::uint64_t size = opened.size;

  dos::Failure failure;
  std::optional<LayoutEvidence> evidence = LayoutEvidence{};
  if (SizeSuitsBothLayouts(size)) {
    evidence = GatherEvidence(size, buffer.first(kRecordsPerBlock * kOldRecordSize), [&](std::span<std::byte> into) {
      posix::HostRead got = posix::ReadHostFile(opened.file, into);
      if (!failure.Failed()) failure = std::move(got.failure);
      return got.count;
    });
    if (failure.Failed()) return Fail(path, failure);
    if (!evidence) return Fail(path, "ended before its size");
    if (failure = posix::RewindHostFile(opened.file); failure.Failed()) return Fail(path, failure);
  }
  const FileLayout layout = ClassifyLayout(size, *evidence);
  // A summary says what each file is, this one too; its records cannot be shown, and
  // the status says so either way.
  if (layout == FileLayout::kNeither && !options.summary) {
    return Fail(path, std::to_string(size) + " bytes is " + NoWholeNumberOfRecords());
  }
  if (!options.json && separate) out.Put("\n");
  separate = true;
  if (options.summary) {
    // A new-layout file is read through, for what going back would drop.
    std::uint64_t recordsWithNewData = 0;
    for (std::uint64_t done = 0; layout == FileLayout::kNew && done < size;) {
      const auto wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kRecordsPerBlock * kNewRecordSize));
      const posix::HostRead got = posix::ReadHostFile(opened.file, buffer.first(wanted));
      if (got.failure.Failed()) return Fail(path, got.failure);
      if (got.count != wanted) return Fail(path, "ended before its size");
      recordsWithNewData += CountRecordsWithNewData(buffer.first(wanted));
      done += wanted;
    }
    out.Put(options.json ? SummaryInJson(path, size, layout, *evidence, recordsWithNewData)
                         : Summary(path, size, layout) + "\n  " + Evidence(size, *evidence) + "\n" +
                               (layout == FileLayout::kNew ? "  " + NewFieldsInUse(recordsWithNewData) + "\n" : ""));
    return layout != FileLayout::kNeither;
  }
  if (!options.json) out.Put(Summary(path, size, layout) + "\n");

  const std::size_t recordSize = RecordSizeOf(layout);
  const std::size_t fields = layout == FileLayout::kNew ? kNewFields.size() : kOldFieldCount;
  const std::uint64_t records = size / recordSize;
  const std::size_t numberWidth = std::to_string(records).size();
  if (!options.json) out.Put(Headings(fields, numberWidth));
  const std::string fileAndLayout = FileAndLayout(path, layout);
  for (std::uint64_t done = 0; done < records && out.error == 0;) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(records - done, kRecordsPerBlock));
    const posix::HostRead got = posix::ReadHostFile(opened.file, buffer.first(count * recordSize));
    if (got.failure.Failed()) return Fail(path, got.failure);
    if (got.count != count * recordSize) return Fail(path, "ended before its size");
    for (std::size_t i = 0; i < count; ++i) {
      out.Put(RecordLine(options.json, fileAndLayout, done + i + 1, buffer.subspan(i * recordSize, recordSize), fields,
                         numberWidth));
    }
    done += count;
  }
  return true;
}

// --help and --version: the text, and status 1 when standard output cannot take it.
int PrintText(const char* text) { return apps::Print(text) ? 0 : 1; }

void UsageError(const char* what) { std::fprintf(stderr, "zorv-statdump: %s (try --help)\n", what); }

}  // namespace
}  // namespace zorv::statdump

namespace zorv::statdump {
namespace {

int Main(int argc, char** argv) {
  enum : int { kVersionOption = 1000, kFormatOption };
  const option options[] = {{"summary", no_argument, nullptr, 's'},
                            {"format", required_argument, nullptr, kFormatOption},
                            {"help", no_argument, nullptr, 'h'},
                            {"version", no_argument, nullptr, kVersionOption},
                            {nullptr, 0, nullptr, 0}};
  Options chosen;
  opterr = 0;
  for (int option; (option = getopt_long(argc, argv, "+sh", options, nullptr)) != -1;) {
    switch (option) {
      case 's': chosen.summary = true; break;
      case kFormatOption:
        if (std::strcmp(optarg, "json") != 0 && std::strcmp(optarg, "table") != 0) {
          UsageError("--format is table or json");
          return 2;
        }
        chosen.json = std::strcmp(optarg, "json") == 0;
        break;
      case 'h': return PrintText(kHelpText);
      case kVersionOption: return PrintText("zorv-statdump " ZORV_VERSION "\n");
      default: {
        // An unknown short option is inside its word, a long one is the word before optind.
        const std::string shown =
            ShownHostText(optopt != 0 ? std::string{'-', static_cast<char>(optopt)} : std::string(argv[optind - 1]));
        const std::string what = "unexpected option '" + shown + "'";
        UsageError(what.c_str());
        return 2;
      }
    }
  }
  if (optind == argc) {
    UsageError("no FILE given");
    return 2;
  }
  Output out;
  bool allShown = true;
  bool separate = false;
  // One block, for every file: the records are shown as they are read.
  const auto buffer = std::make_unique<std::array<std::byte, zorv::kRecordsPerBlock * zorv::kNewRecordSize>>();
  for (int i = optind; i < argc && out.error == 0; ++i) allShown &= DumpFile(argv[i], chosen, out, separate, *buffer);
  if (!out.Flush()) {
    std::fprintf(stderr, "zorv-statdump: standard output: %s\n", std::strerror(out.error));
    return 1;
  }
  return allShown ? 0 : 1;
}

}  // namespace
}  // namespace zorv::statdump

// No abort of the C++ runtime is ever the last word: a failed allocation is an error.
int main(int argc, char** argv) {
  zorv::posix::EndLikeTheProgram({nullptr, "zorv-statdump: out of memory\n", 1},
                                 {nullptr, "zorv-statdump: internal error\n", 1});
  try {
    return zorv::statdump::Main(argc, argv);
  } catch (const std::bad_alloc&) {
    zorv::posix::EndOutOfMemory();
  }
}
