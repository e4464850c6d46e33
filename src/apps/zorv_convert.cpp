// zorv-convert: with no arguments, the run. A few arguments are reserved so that a
// user who types one never converts a file by surprise; anything else is a usage
// error, before anything is read or written.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "converter/converter_run.h"
#include "converter/dry_run.h"
#include "apps/standard_output.h"
#include "posix/last_word.h"
#include "posix/posix_dos_services.h"
#include "text/shown.h"

namespace {

using zorv::apps::Print;

constexpr char kHelpText[] =
    "Usage: zorv-convert\n"
    "       zorv-convert --dry-run | --help | --version\n"
    "       zorv-convert [--dry-run] --revert [--discard-new-fields]\n"
    "Upgrades the echo statistics file of the Zorv mail-packet analyzer in place,\n"
    "from 210-byte to 250-byte records, crash-safely; --revert goes back.\n"
    "\n"
    "Run it without arguments in the directory that holds the analyzer's zorv.cfg;\n"
    "it takes STATDIR and ESTATNAME from there. Its messages are Russian, in the\n"
    "encoding of the locale (LC_ALL, LC_CTYPE, LANG): UTF-8 on a UTF-8 terminal.\n"
    "Under the C locale they are the DOS console's bytes, code page 866, CR LF:\n"
    "  LC_ALL=C zorv-convert\n"
    "DOS drives are host directories: ZORV_DRIVE_C=/srv/fido makes C: that one.\n"
    "Set it for every drive zorv.cfg names: a file on a drive without one is absent.\n"
    "\n"
    "  -n, --dry-run  read zorv.cfg and look at the data file as a run would, say\n"
    "                 what it found and what the run would do, and change nothing\n"
    "      --revert   turn a converted file back into 210-byte records, as safely;\n"
    "                 refused where records hold data in the new fields\n"
    "      --discard-new-fields\n"
    "                 with --revert: revert all the same, and drop that data\n"
    "                 (these two only spelled whole; the others may be shortened)\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Exit status: 0 when converted, nothing to do, or a failure answered by a\n"
    "message; 2 for a usage error (said on standard error); else the number of the\n"
    "failed operation (said on standard output: Runtime error NNN at ...).\n"
    "With --revert: 0 reverted or nothing to do, 3 refused (data in the new fields,\n"
    "busy, the temporary file in the way), else the failed operation's number.\n"
    "With --dry-run: 0 nothing to do (already converted, or with --revert already\n"
    "old), 1 a run would convert (or revert) the file, 3 a run would change nothing\n"
    "for another reason or would stop; for instance\n"
    "  zorv-convert -n >/dev/null; [ $? -eq 1 ] && zorv-convert\n"
    "See zorv-convert(1).\n";

enum class Request { kRun, kDryRun, kHelp, kVersion, kUsageError };

struct Arguments {
  Request request = Request::kRun;
  const zorv::Way* way = &zorv::kForward;
  zorv::RunChoices choices;
  const char* why = nullptr;         // for a usage error; none for an argument it does not know,
  const char* unexpected = nullptr;  // which is this
};

Arguments Usage(const char* why, const char* unexpected = nullptr) {
  Arguments usage;
  usage.request = Request::kUsageError;
  usage.why = why;
  usage.unexpected = unexpected;
  return usage;
}

// Each option once at most, no operands, no "--": alone, --help and --version; --revert
// with --dry-run, --discard-new-fields or both; --discard-new-fields only with --revert.
// The two options that change or drop data are taken only when spelled whole: getopt
// would take --r for --revert, and --r --di drops the new fields.
Arguments ParseArguments(int argc, char** argv) {
  enum : int { kVersionOption = 1000, kRevertOption, kDiscardOption };
  const option options[] = {{"dry-run", no_argument, nullptr, 'n'},
                            {"help", no_argument, nullptr, 'h'},
                            {"version", no_argument, nullptr, kVersionOption},
                            {"revert", no_argument, nullptr, kRevertOption},
                            {"discard-new-fields", no_argument, nullptr, kDiscardOption},
                            {nullptr, 0, nullptr, 0}};
  opterr = 0;
  Arguments parsed;
  int given = 0;
  bool dryRun = false, help = false, version = false, revert = false, repeated = false;
  for (int option; (option = getopt_long(argc, argv, "+hn", options, nullptr)) != -1; ++given) {
    bool* flag = nullptr;
    switch (option) {
      case 'n': flag = &dryRun; break;
      case 'h': flag = &help; break;
      case kVersionOption: flag = &version; break;
      case kRevertOption: flag = &revert; break;
      case kDiscardOption: flag = &parsed.choices.discardNewFields; break;
      default: return Usage(nullptr, argv[optind - 1]);
    }
    const std::string_view word = argv[optind - 1];
    if (option == kRevertOption && word != "--revert") return Usage(nullptr, argv[optind - 1]);
    if (option == kDiscardOption && word != "--discard-new-fields") {
      return Usage(nullptr, argv[optind - 1]);
    }
    repeated |= *flag;
    *flag = true;
  }
  if (optind != argc || (argc > 1 && std::string_view(argv[optind - 1]) == "--")) {
    return Usage("no operands are read", nullptr);
  }
  if (repeated) return Usage("each option once at most");
  if ((help || version) && given > 1) return Usage("--help and --version go alone");
  if (parsed.choices.discardNewFields && !revert) {
    return Usage("--discard-new-fields goes with --revert");
  }
  if (dryRun && given > 1 && !revert) return Usage("one option at most");
  if (revert) parsed.way = &zorv::kBack;
  parsed.request = help ? Request::kHelp : version ? Request::kVersion : dryRun ? Request::kDryRun : Request::kRun;
  return parsed;
}

int Main(const Arguments& arguments) {
  switch (arguments.request) {
    case Request::kHelp: return Print(kHelpText) ? 0 : 1;
    case Request::kVersion: return Print("zorv-convert " ZORV_VERSION "\n") ? 0 : 1;
    case Request::kUsageError:
      if (arguments.why != nullptr) {
        std::fprintf(stderr, "zorv-convert: %s (try --help)\n", arguments.why);
      } else {
        const std::string shown = zorv::ShownHostText(arguments.unexpected);
        std::fprintf(stderr, "zorv-convert: unexpected argument '%s' (try --help)\n", shown.c_str());
      }
      return 2;
    case Request::kDryRun:
    case Request::kRun: break;
  }
  using zorv::posix::PosixDosServices;
  const bool look = arguments.request == Request::kDryRun;
  PosixDosServices dos(zorv::posix::HostNameLookup(zorv::posix::DriveFromEnvironment, look),
                       zorv::posix::ConsoleFormOfLocale(),
                       look ? PosixDosServices::Use::kLook : PosixDosServices::Use::kRun);
  if (!look) return zorv::Run(dos, zorv::Acting::kRun, *arguments.way, arguments.choices).exitStatus;
  const zorv::DryRunReport report = zorv::DryRun(dos, dos, *arguments.way, arguments.choices);
  if (!Print(report.text)) {
    std::fprintf(stderr, "zorv-convert: standard output: %s\n", std::strerror(errno));
    return 3;
  }
  return report.status;
}

}  // namespace

// The run itself turns a failed allocation into its stop report; what is left to catch
// here is one before the run began (or in a look), and where even an exception could not
// be had, the last word is still the program's: no abort of the C++ runtime, ever.
int main(int argc, char** argv) {
  const Arguments arguments = ParseArguments(argc, argv);
  static_assert(zorv::NameOf(zorv::Operation::kAllocate) == "Allocate" &&
                zorv::NameOf(zorv::Operation::kInternal) == "Internal");
  if (arguments.request == Request::kRun) {
    zorv::posix::EndLikeTheProgram({"Runtime error 008 at Allocate.", nullptr, 8},
                                   {"Runtime error 162 at Internal.", nullptr, 162});
  } else {
    const int status = arguments.request == Request::kUsageError ? 2 : 3;
    zorv::posix::EndLikeTheProgram({nullptr, "zorv-convert: out of memory\n", status},
                                   {nullptr, "zorv-convert: internal error\n", status});
  }
  try {
    return Main(arguments);
  } catch (const std::bad_alloc&) {
    zorv::posix::EndOutOfMemory();
  }
}
