// zorv-convert: with no arguments, the run. A few arguments are reserved so that a
// user who types one never converts a file by surprise; anything else is a usage
// error, before anything is read or written.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "converter/converter_run.h"
#include "converter/dry_run.h"
#include "apps/standard_output.h"
#include "posix/posix_dos_services.h"

namespace {

using zorv::apps::Print;

constexpr char kHelpText[] =
    "Usage: zorv-convert\n"
    "       zorv-convert --dry-run | --help | --version\n"
    "Upgrades the echo statistics file of the Zorv mail-packet analyzer in place,\n"
    "from 210-byte to 250-byte records, crash-safely.\n"
    "\n"
    "Run it without arguments in the directory that holds the analyzer's zorv.cfg;\n"
    "it takes STATDIR and ESTATNAME from there. Its messages are Russian, in the\n"
    "encoding of the locale (LC_ALL, LC_CTYPE, LANG): UTF-8 on a UTF-8 terminal;\n"
    "under\n"
    "  LC_ALL=C zorv-convert\n"
    "they are the DOS console's bytes, code page 866 with CR LF.\n"
    "DOS drives are host directories: ZORV_DRIVE_C=/srv/fido makes C: that one.\n"
    "Set it for every drive zorv.cfg names: a file on a drive without one is absent.\n"
    "\n"
    "  -n, --dry-run  read zorv.cfg and look at the data file as a run would, say\n"
    "                 what it found and what the run would do, and change nothing\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Exit status: 0 when converted, nothing to do, or a failure answered by a\n"
    "message; 2 for a usage error (said on standard error); else the number of the\n"
    "failed operation (said on standard output: Runtime error NNN at ...).\n"
    "With --dry-run: 0 nothing to do (already converted), 1 a run would convert\n"
    "the file, 3 a run would change nothing for another reason or would stop;\n"
    "for instance\n"
    "  zorv-convert -n >/dev/null; [ $? -eq 1 ] && zorv-convert\n"
    "See zorv-convert(1).\n";

enum class Request { kRun, kDryRun, kHelp, kVersion, kUsageError };

// One option at most, alone: no operands, no "--", no two options in one word.
Request ParseArguments(int argc, char** argv) {
  if (argc == 1) return Request::kRun;
  if (argc > 2) return Request::kUsageError;
  enum : int { kVersionOption = 1000 };
  const option options[] = {{"dry-run", no_argument, nullptr, 'n'},
                            {"help", no_argument, nullptr, 'h'},
                            {"version", no_argument, nullptr, kVersionOption},
                            {nullptr, 0, nullptr, 0}};
  opterr = 0;
  const int first = getopt_long(argc, argv, "+hn", options, nullptr);
  if (first == -1 || getopt_long(argc, argv, "+hn", options, nullptr) != -1 || optind != argc) {
    return Request::kUsageError;
  }
  switch (first) {
    case 'n': return Request::kDryRun;
    case 'h': return Request::kHelp;
    case kVersionOption: return Request::kVersion;
    default: return Request::kUsageError;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Request request = ParseArguments(argc, argv);
  switch (request) {
    case Request::kHelp: return Print(kHelpText) ? 0 : 1;
    case Request::kVersion: return Print("zorv-convert " ZORV_VERSION "\n") ? 0 : 1;
    case Request::kUsageError:
      if (argc > 2) {
        std::fputs("zorv-convert: one option at most, and no operands (try --help)\n", stderr);
      } else {
        std::fprintf(stderr, "zorv-convert: unexpected argument '%s' (try --help)\n", argv[1]);
      }
      return 2;
    case Request::kDryRun:
    case Request::kRun: break;
  }
  zorv::posix::PosixDosServices dos(zorv::posix::HostNameLookup(zorv::posix::DriveFromEnvironment),
                                    zorv::posix::ConsoleFormOfLocale());
  if (request == Request::kRun) return zorv::ConverterRun(dos);
  const zorv::DryRunReport report = zorv::DryRun(dos, dos);
  if (!Print(report.text)) {
    std::fprintf(stderr, "zorv-convert: standard output: %s\n", std::strerror(errno));
    return 3;
  }
  return report.status;
}
