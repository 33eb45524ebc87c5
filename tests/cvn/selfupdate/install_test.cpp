// Installing a verified deb or rpm through pkexec: a recording stand-in for pkexec, first on PATH,
// puts the update file in place of the installed program the way a package manager does (a new file
// renamed over the old one), refuses, or fails like an installer; it is handed the installer by its
// full path in the system folder, never one found on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "cvn/selfupdate/self_update.h"
#include "sim/fake_service.h"
#include "sim/radio_release.h"
#include "sim/update_key.h"

namespace cvn::selfupdate {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_program(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// How the stand-in answers.
enum class Pkexec { Installs, Refuses, InstallerFails, InstallerTalks, InstallerRambles };

struct InstallRow {
  const char* name;
  const char* type;
  std::vector<const char*> installers;  // the stand-in installers in the system folder
  Pkexec pkexec;
  const char* command;  // the recorded command line, SYS for the system folder, FILE for the update file's absolute path
  const char* error;    // empty when the install succeeds
};

// One line of 64 KiB (32768 times "é") keeps its last 4 KiB, cut between two characters.
std::string rambled() {
  std::string text = "\u2026";
  for (int i = 0; i < 2046; ++i) text += "\u00e9";
  return text;
}
const std::string kRambled = rambled();

// A dnf on PATH only is never taken: the installers come from the system folder.
const InstallRow kInstallRows[] = {
    {"deb by apt-get", "deb", {"apt-get", "rpm"}, Pkexec::Installs, "SYS/apt-get install -y FILE", ""},
    {"rpm by dnf", "rpm", {"rpm", "dnf"}, Pkexec::Installs, "SYS/dnf install -y FILE", ""},
    {"rpm by rpm without dnf", "rpm", {"rpm"}, Pkexec::Installs, "SYS/rpm -U FILE", ""},
    {"refused by pkexec", "deb", {"apt-get"}, Pkexec::Refuses, "SYS/apt-get install -y FILE",
     "Error executing command as another user: Not authorized\n\nThis incident has been reported."},
    {"installer fails", "rpm", {"rpm"}, Pkexec::InstallerFails, "SYS/rpm -U FILE",
     "E: Sub-process /usr/bin/dpkg returned an error code (1)"},
    {"installer's last lines", "deb", {"apt-get"}, Pkexec::InstallerTalks, "SYS/apt-get install -y FILE",
     "line 31\nline 32\nline 33\nline 34\nline 35\nline 36\nline 37\nline 38\nline 39\nline 40"},
    {"one long line", "deb", {"apt-get"}, Pkexec::InstallerRambles, "SYS/apt-get install -y FILE", kRambled.c_str()},
    {"no installer", "deb", {"rpm", "dnf"}, Pkexec::Installs, "",
     "cannot install the update: apt-get is not installed in SYS"},
};

class PackageInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path = path ? path : "";
    service = sim::FakeService::start();
  }
  void TearDown() override {
    ::setenv("PATH", saved_path.c_str(), 1);
    service.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  // A fresh folder with the installed program of the old version.
  void fresh_install() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
    std::string pattern = (fs::temp_directory_path() / "corvane-pkexec-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "usr/bin");
    installed = dir / "usr/bin/corvane";
    write_program(installed, "#!/bin/sh\necho old program\n");
  }

  // The stand-in pkexec: records its command line, then answers as `how` says. It names every tool
  // by its full path, so that PATH can hold nothing but the stand-ins.
  void stand_in(Pkexec how, const std::vector<const char*>& installers) {
    std::string script = fmt::format("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{}'\n", (dir / "calls").string());
    switch (how) {
      case Pkexec::Refuses:
        script += "echo 'Error executing command as another user: Not authorized' >&2\n"
                  "echo '' >&2\necho 'This incident has been reported.' >&2\nexit 127\n";
        break;
      case Pkexec::InstallerFails:
        script += "echo 'E: Sub-process /usr/bin/dpkg returned an error code (1)' >&2\nexit 100\n";
        break;
      case Pkexec::InstallerTalks:
        script += "i=1\nwhile [ $i -le 40 ]; do echo \"line $i\"; i=$((i + 1)); done >&2\necho >&2\nexit 100\n";
        break;
      case Pkexec::InstallerRambles:
        script += "/usr/bin/yes \u00e9 | /usr/bin/head -n 32768 | /usr/bin/tr -d '\\n' >&2\necho >&2\nexit 100\n";
        break;
      case Pkexec::Installs:
        script += fmt::format("for last; do :; done\n/bin/cp \"$last\" '{0}.new' && /bin/chmod 755 '{0}.new' && "
                              "/bin/mv -f '{0}.new' '{0}'\n",
                              installed.string());
        break;
    }
    write_program(dir / "bin/pkexec", script);
    write_program(dir / "bin/dnf", "#!/bin/sh\nexit 1\n");
    fs::create_directories(dir / "sys");
    for (const char* name : installers) write_program(dir / "sys" / name, "#!/bin/sh\nexit 1\n");
    ::setenv("PATH", (dir / "bin").c_str(), 1);
  }

  fs::path dir, installed;
  std::string saved_path;
  base::ManualClock clock;
  std::unique_ptr<sim::FakeService> service;
};

TEST_F(PackageInstall, HandsTheVerifiedFileToTheSystemInstaller) {
  const std::string new_program = "#!/bin/sh\necho new program\n";
  service->on("GET", "/files/update", sim::HttpReply::text(new_program, 200, "application/octet-stream"));
  for (const InstallRow& row : kInstallRows) {
    SCOPED_TRACE(row.name);
    ::setenv("PATH", saved_path.c_str(), 1);
    fresh_install();
    auto signature = sim::minisign_signature(
        dir / "sign", std::span(reinterpret_cast<const uint8_t*>(new_program.data()), new_program.size()),
        sim::update_signing_key(), false);
    ASSERT_TRUE(signature.has_value());
    stand_in(row.pkexec, row.installers);
    // A download folder others could write to is narrowed to this user's.
    fs::create_directory(dir / "downloads");
    fs::permissions(dir / "downloads", fs::perms::all);
    Settings settings{.pubkey = sim::update_public_key(), .current_version = "2.1.1", .bundle_type = row.type,
                      .clock = &clock};
    Update update{.version = "2.2.0", .current_version = "2.1.1", .url = service->origin() + "/files/update",
                  .signature = *signature};
    // A relative download folder: the installer still gets an absolute path.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir);
    auto done = download_and_install(
        settings, update, InstallPlan{.download_dir = "downloads", .installer_folders = {dir / "sys"}}, {});
    fs::current_path(cwd);

    const fs::path file = dir / "downloads" / fmt::format("corvane-2.2.0.{}", row.type);
    auto filled = [&](std::string text) {
      const std::string sys = (dir / "sys").string();
      for (size_t at = text.find("SYS"); at != std::string::npos; at = text.find("SYS", at + sys.size()))
        text.replace(at, 3, sys);
      if (auto at = text.find("FILE"); at != std::string::npos) text.replace(at, 4, file.string());
      return text;
    };
    EXPECT_EQ(slurp(dir / "calls"), *row.command ? filled(row.command) + "\n" : "");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(fs::status(dir / "downloads").permissions(), fs::perms::owner_all);
    if (*row.error == '\0') {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(slurp(installed), new_program);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), filled(row.error));
      EXPECT_EQ(slurp(installed), "#!/bin/sh\necho old program\n");
    }
  }
}

}  // namespace
}  // namespace cvn::selfupdate
