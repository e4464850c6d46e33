// The console in the user's locale, for real: the same lines, statuses and files in
// every locale, the DOS bytes under C, UTF-8 on a UTF-8 terminal, and any other
// codeset by iconv.
#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "run_support.h"
#include "text/cp866.h"

namespace zorv::testing {
namespace {

// The lines of a console written as DOS writes it, each ended by CR LF.
std::vector<std::string> DosLines(const std::string& console) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < console.size();) {
    const std::size_t end = console.find("\r\n", at);
    lines.push_back(console.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// A control byte's Unicode picture in `codeset`, where it has one (GB18030 has every
// character), else "?".
std::string PictureIn(char control, const std::string& codeset) {
  const iconv_t converter = iconv_open(codeset.c_str(), "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open " + codeset);
  char picture[3];
  char* input = picture;
  std::size_t inLeft = cp866::EncodeControlPicture(control, picture);
  char buffer[16];
  char* output = buffer;
  std::size_t outLeft = sizeof buffer;
  const bool converted = iconv(converter, &input, &inLeft, &output, &outLeft) != static_cast<std::size_t>(-1);
  iconv_close(converter);
  return converted ? std::string(buffer, output) : std::string("?");
}

// Each code page 866 character in `codeset` as the C library's iconv gives it, "?"
// where the codeset lacks it.
std::string InCodeset(const std::string& cp866Line, const std::string& codeset) {
  const iconv_t converter = iconv_open(codeset.c_str(), "CP866");
  if (converter == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open " + codeset);
  std::string out;
  for (char c : cp866Line) {
    char in[1] = {c};
    char buffer[16];
    char* input = in;
    char* output = buffer;
    std::size_t inLeft = 1;
    std::size_t outLeft = sizeof buffer;
    if (cp866::IsControl(c)) {
      out += PictureIn(c, codeset);
      continue;
    }
    const bool converted = iconv(converter, &input, &inLeft, &output, &outLeft) != static_cast<std::size_t>(-1);
    out += converted ? std::string(buffer, output) : std::string("?");
  }
  iconv_close(converter);
  return out;
}

struct Locale {
  const char* what;
  std::optional<std::string> lcAll;  // none: no LC_ALL
  std::string form;                  // "dos", "utf-8", or the codeset iconv converts to
  std::string localedefCharmap;      // a locale this test makes, into LOCPATH
  std::vector<std::string> environment = {};
  std::string console = {};  // what the dry run's console line says of it
};

// UTF-8, a control byte as its Unicode picture.
std::string Pictured(const std::string& cp866Line) {
  std::string out;
  for (const char c : cp866Line) {
    out += cp866::IsControl(c) ? std::string{'\xE2', '\x90', static_cast<char>(c == '\x7F' ? 0xA1 : 0x80 + c)}
                               : cp866::ToUtf8({&c, 1});
  }
  return out;
}

// The console the run writes in `form`, from the console as DOS writes it.
std::string InForm(const std::string& dosConsole, const std::string& form) {
  if (form == "dos") return dosConsole;
  std::string console;
  for (const std::string& line : DosLines(dosConsole)) {
    console += (form == "utf-8" ? Pictured(line) : InCodeset(line, form)) + "\n";
  }
  return console;
}

// Compiled locales for the codesets no Debian machine has by default, made once.
struct MadeLocales {
  Scratch directory;
  std::string failure;  // why localedef could not make them, or empty

  MadeLocales() {
    if (access("/usr/bin/localedef", X_OK) != 0) {
      failure = "localedef is not installed (Debian: libc-bin, locales)";
      return;
    }
    for (const auto& [source, charmap] :
         {std::pair{"ru_RU", "KOI8-R"}, std::pair{"ru_RU", "ISO-8859-5"}, std::pair{"zh_CN", "GB18030"}}) {
      const std::string name = std::string(source) + "." + charmap;
      const RunResult made = RunProgram("/usr/bin/localedef", directory.root,
                                        {.arguments = {"-i", source, "-f", charmap, (directory.root / name).string()}});
      if (!fs::exists(directory.root / name)) failure = "localedef failed: " + made.err;
    }
  }
};

MadeLocales& Made() {
  static MadeLocales made;
  return made;
}

const std::string kCLocale = "code page 866 with CR LF, as on DOS: the C locale's ASCII";
const std::string kNotSet = "code page 866 with CR LF, as on DOS: the locale could not be set";
const Locale kLocales[] = {
    {"C", "C", "dos", "", {}, kCLocale},
    {"POSIX", "POSIX", "dos", "", {}, kCLocale},
    {"no locale variable", std::nullopt, "dos", "", {}, kCLocale},
    {"a locale that cannot be set", "xx_YY.bogus", "dos", "", {}, kNotSet},
    // One category that cannot be set is a locale that cannot be set, whatever LANG says.
    {"LANG=C.UTF-8 with one category that cannot be set",
     std::nullopt,
     "dos",
     "",
     {"LANG=C.UTF-8", "LC_TIME=xx_YY.bogus"},
     kNotSet},
    {"C.UTF-8", "C.UTF-8", "utf-8", "", {}, "UTF-8 with LF, the locale's codeset"},
    {"KOI8-R", "ru_RU.KOI8-R", "KOI8-R", "KOI8-R", {}, "KOI8-R with LF, the locale's codeset"},
    {"ISO-8859-5, without box drawing",
     "ru_RU.ISO-8859-5",
     "ISO-8859-5",
     "ISO-8859-5",
     {},
     "ISO-8859-5 with LF, the locale's codeset"},
    // A codeset that has the pictures of control bytes shows them, not "?".
    {"GB18030, with the pictures", "zh_CN.GB18030", "GB18030", "GB18030", {}, "GB18030 with LF, the locale's codeset"},
};

// Every ending of the run, in every locale: the same status and files each time, and
// the same lines in the locale's form.
TEST(Console, EveryEndingInEveryLocale) {
  struct Ending {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    std::string dosConsole;  // after the title
    int status = 0;
    std::vector<std::string> prefix = {};
  };
  const auto old = [](const fs::path& r) {
    WriteFile(r / "zorv.cfg", "");
    WriteFile(r / "STATECHO.DAT", OldFile(10));
  };
  const Ending endings[] = {
      {"converted", old, Converting(".\\STATECHO.DAT")},
      {"already converted",
       [](const fs::path& r) {
         WriteFile(r / "zorv.cfg", "");
         WriteFile(r / "STATECHO.DAT", AlreadyConverted());
       },
       NotOld(".\\STATECHO.DAT")},
      {"absent", [](const fs::path& r) { WriteFile(r / "zorv.cfg", "STATDIR " + Cp("отчёт\\") + "\r\n"); },
       Missing("ОТЧЁТ\\STATECHO.DAT")},
      {"not whole records",
       [](const fs::path& r) {
         WriteFile(r / "zorv.cfg", "");
         WriteFile(r / "STATECHO.DAT", std::string(211, 'x'));
       },
       NotOld(".\\STATECHO.DAT")},
      // A name from zorv.cfg that would clear the screen, ring, back over the line and
      // start a forged one: the DOS bytes under C, pictures (or "?") elsewhere.
      {"control bytes in a name",
       [](const fs::path& r) { WriteFile(r / "zorv.cfg", "ESTATNAME \x1B[2J\x07\x08\x08\x7F\nX.DAT\r\n"); },
       Missing(".\\\x1B[2J\x07\x08\x08\x7F\nX.DAT")},
      {"no zorv.cfg", [](const fs::path&) {}, Line("Не могу открыть файл zorv.cfg !!!")},
      {"the temporary file in the way",
       [&](const fs::path& r) {
         old(r);
         fs::create_directory(r / "zorv_trf.tmp");
       },
       CannotOpen(".\\zorv_trf.tmp")},
      // A file-size limit of one block fails the first write of the new file.
      {"a stop report",
       old,
       Converting(".\\STATECHO.DAT") + "Runtime error 101 at WriteRecord.\r\n",
       101,
       {"/bin/sh", "-c", "ulimit -f 1 && exec \"$0\""}},
  };
  for (const Ending& ending : endings) {
    std::optional<Tree> filesAfter;
    for (const Locale& locale : kLocales) {
      const std::string context = std::string(ending.what) + ", " + locale.what;
      RunOptions options{.environment = locale.environment, .locale = locale.lcAll, .prefix = ending.prefix};
      if (!locale.localedefCharmap.empty()) {
        if (!Made().failure.empty()) {
          std::cout << "skipped " << locale.what << ": " << Made().failure << "\n";
          continue;
        }
        options.environment.push_back("LOCPATH=" + Made().directory.root.string());
      }
      Scratch each;
      ending.prepare(each.root);
      const RunResult run = RunProgram(kConverter, each.root, options);
      EXPECT_EQ(run.status, ending.status) << context;
      EXPECT_EQ(run.err, "") << context;
      EXPECT_EQ(run.out, InForm(kTitle + ending.dosConsole, locale.form)) << context;
      if (locale.form != "dos") {
        const bool controlled =
            std::any_of(run.out.begin(), run.out.end(), [](char c) { return c != '\n' && cp866::IsControl(c); });
        EXPECT_FALSE(controlled) << context << ": a control byte reached the terminal";
      }
      const Tree files = Snapshot(each.root);
      if (!filesAfter) filesAfter = files;
      // The dry run names the form whole, with its reason.
      RunOptions look = options;
      look.arguments = {"--dry-run"};
      look.prefix = {};
      const std::string report = RunProgram(kConverter, each.root, look).out;
      const std::string console = "\nconsole: a run here writes its lines in " + locale.console;
      EXPECT_NE(report.find(console + (locale.form == "dos" ? "; a UTF-8 terminal" : "\n")), std::string::npos)
          << context << ":\n"
          << report;
      EXPECT_EQ(files, *filesAfter) << context << ": the files differ from the first locale's";
    }
  }
}

// What a sysop sees: a plain run on a UTF-8 terminal shows the Russian words.
TEST(Console, ATerminalShowsTheRussianText) {
  if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "needs tmux (Debian: tmux)";
  Scratch site;
  WriteFile(site.root / "zorv.cfg", "");
  WriteFile(site.root / "STATECHO.DAT", OldFile(3));
  const std::string socket = (site.root / "tmux.socket").string();
  const std::string command = kConverter + "; sleep 60";
  const RunOptions terminal{.environment = {"TERM=xterm", "HOME=" + site.root.string(), "SHELL=/usr/sbin/nologin"},
                            .locale = "C.UTF-8"};
  RunOptions start = terminal;
  // Given as several words, the pane's command is executed as it is, not through the
  // user's login shell, which may be nologin (a package build's user).
  start.arguments = {"-S", socket, "new-session", "-d", "-x", "120", "-y", "20", "/bin/sh", "-c", command};
  ASSERT_EQ(RunProgram("/usr/bin/tmux", site.root, start).status, 0);
  RunOptions capture = terminal;
  capture.arguments = {"-S", socket, "capture-pane", "-p"};
  std::string screen;
  for (int i = 0; i < 200 && screen.find("STATECHO.DAT") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    screen = RunProgram("/usr/bin/tmux", site.root, capture).out;
  }
  RunOptions stop = terminal;
  stop.arguments = {"-S", socket, "kill-server"};
  RunProgram("/usr/bin/tmux", site.root, stop);
  EXPECT_NE(screen.find("Изменяю формат файла .\\STATECHO.DAT"), std::string::npos) << screen;
}

}  // namespace
}  // namespace zorv::testing
