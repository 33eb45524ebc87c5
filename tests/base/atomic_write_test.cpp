#include "base/atomic_write.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "base/file.h"
#include "sim/late_thread.h"

namespace {

namespace fs = std::filesystem;

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-aw-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The names in the folder, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
  }
  fs::path dir_;
};

TEST(JsonTmpPath, Table) {
  struct Case {
    const char* target;
    const char* tmp;
  };
  const Case cases[] = {
      {"a/settings.json", "a/settings.json.tmp"},
      {"a/settings", "a/settings.json.tmp"},
      {"a/.settings", "a/.settings.json.tmp"},
      {"a/x.y.json", "a/x.y.json.tmp"},
      {"vexa-account.json", "vexa-account.json.tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(base::json_tmp_path(c.target), fs::path(c.tmp));
  }
}

TEST_F(AtomicWrite, CreatesFoldersAndLeavesNoTemporary) {
  fs::path target = dir_ / "a" / "b" / "settings.json";
  ASSERT_TRUE(base::atomic_write(target, "{}").has_value());
  EXPECT_EQ(base::read_file(target).value(), "{}");
  EXPECT_FALSE(fs::exists(dir_ / "a" / "b" / "settings.json.tmp"));
}

TEST_F(AtomicWrite, LeftoverTemporaryIsReplaced) {
  fs::path target = dir_ / "settings.json";
  std::ofstream(dir_ / "settings.json.tmp") << "stale and much longer than the new content";
  ASSERT_TRUE(base::atomic_write(target, "new").has_value());
  EXPECT_EQ(base::read_file(target).value(), "new");
  EXPECT_FALSE(fs::exists(dir_ / "settings.json.tmp"));
}

TEST_F(AtomicWrite, SecretModes) {
  fs::path target = dir_ / "private" / "account.json";
  ASSERT_TRUE(base::atomic_write(target, "s", base::FileMode::Secret).has_value());
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AtomicWrite, ErrorsReachTheCaller) {
  std::ofstream(dir_ / "file") << "x";
  auto r = base::atomic_write(dir_ / "file" / "settings.json", "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Not a directory (os error 20)");
}

// A write that fails after its temporary file was made: the target keeps its content and the
// temporary file is gone.
TEST_F(AtomicWrite, FailedWriteRemovesItsTemporary) {
  struct Case {
    const char* name;
    std::function<void()> before, after;
    std::string error;
  };
  fs::path target = dir_ / "target.json";
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const Case cases[] = {
      {"rename over a folder", [&] { fs::create_directories(target / "inside"); }, [] {}, "Is a directory (os error 21)"},
      {"write past the file size limit",
       [&] {
         std::ofstream(target) << "old";
         std::signal(SIGXFSZ, SIG_IGN);
         rlimit small = saved;
         small.rlim_cur = 4;
         ::setrlimit(RLIMIT_FSIZE, &small);
       },
       [&] {
         ::setrlimit(RLIMIT_FSIZE, &saved);
         std::signal(SIGXFSZ, SIG_DFL);
         EXPECT_EQ(base::read_file(target).value(), "old");
       },
       "File too large (os error 27)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target);
    c.before();
    auto r = base::atomic_write(target, std::string(100, 'n'));
    c.after();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_FALSE(fs::exists(dir_ / "target.json.tmp"));
  }
}

// Either sibling: a file replaced keeps its permission bits, a new one gets 0666 less the umask, a
// secret is 0600 whatever it was; and a copy older than the last one written never replaces it.
TEST_F(AtomicWrite, ModeAndGenerationWhicheverSibling) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct Row {
    const char* name;
    std::optional<mode_t> before;
    base::FileMode mode;
    mode_t after;
  } rows[] = {
      {"private", 0600, base::FileMode::Normal, 0600},
      {"shared with the group", 0640, base::FileMode::Normal, 0640},
      {"new", std::nullopt, base::FileMode::Normal, 0666 & ~mask},
      {"secret over a readable file", 0644, base::FileMode::Secret, 0600},
  };
  uint64_t generation = 10;
  for (const base::Sibling sibling : {base::Sibling::JsonTmp, base::Sibling::Unique})
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + (sibling == base::Sibling::Unique ? ", unique sibling" : ", json.tmp"));
      const fs::path target = dir_ / (std::string(r.name) + std::to_string(static_cast<int>(sibling)) + ".json");
      if (r.before) {
        std::ofstream(target) << "old";
        ASSERT_EQ(::chmod(target.c_str(), *r.before), 0);
      }
      ASSERT_TRUE(base::atomic_write(target, "new", r.mode, generation, sibling));
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, r.after);
      ASSERT_TRUE(base::atomic_write(target, "older", r.mode, generation - 1, sibling));
      EXPECT_EQ(base::read_file(target).value(), "new");
      generation += 2;
    }
}

TEST_F(AtomicWrite, OlderGenerationNeverReplacesNewer) {
  fs::path target = dir_ / "settings.json";
  ASSERT_TRUE(base::atomic_write(target, "two", base::FileMode::Normal, 2).has_value());
  ASSERT_TRUE(base::atomic_write(target, "one", base::FileMode::Normal, 1).has_value());
  EXPECT_EQ(base::read_file(target).value(), "two");
}

// A writer still at work while the program ends. Run as a program of its own (this one, started
// again with CORVANE_LATE_WRITER naming a folder): a handler registered before anything else holds
// the writer back until exit has destroyed every static made after it, and freed memory is filled
// with junk. The late write is of an older generation, which the target's lock must still drop.
// The verdict goes to standard output: "kept" or "replaced".
bool late_writer(const char* folder) {
  const fs::path target = fs::path(folder) / "late.json";
  sim::exit_under_late_thread(
      [&] {
        if (!base::atomic_write(target, "new", base::FileMode::Normal, 5)) ::_exit(3);
      },
      [target] {
        (void)base::atomic_write(target, "old", base::FileMode::Normal, 1);
        auto text = base::read_file(target);
        return std::string(text && *text == "new" ? "kept" : "replaced");
      });
}
[[maybe_unused]] const bool kLateWriter = std::getenv("CORVANE_LATE_WRITER") && late_writer(std::getenv("CORVANE_LATE_WRITER"));

TEST_F(AtomicWrite, WriterOutlivingMainStillSeesItsLock) {
  const auto run = sim::run_again("CORVANE_LATE_WRITER=" + dir_.string());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "kept") << "a late write of an older generation replaced the file";
}

TEST_F(AtomicWrite, ConcurrentWritersLeaveAWholeFile) {
  fs::path target = dir_ / "settings.json";
  std::vector<std::thread> writers;
  for (uint64_t g = 1; g <= 64; ++g) {
    writers.emplace_back([&, g] {
      std::string content(10000 + g, static_cast<char>('a' + g % 26));
      EXPECT_TRUE(base::atomic_write(target, content, base::FileMode::Normal, g).has_value());
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(base::read_file(target).value(), std::string(10064, static_cast<char>('a' + 64 % 26)));
}

}  // namespace

namespace {

TEST_F(AtomicWrite, ReadFileRefusesWhatIsOverItsLimit) {
  const fs::path file = dir_ / "ten";
  std::ofstream(file) << "0123456789";
  EXPECT_EQ(base::read_file(file, 10).value(), "0123456789");
  auto over = base::read_file(file, 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, EFBIG);
  // A file that only claims its size (sparse) is refused by that size, before it is read.
  const fs::path sparse = dir_ / "sparse";
  { std::ofstream(sparse) << "x"; }
  fs::resize_file(sparse, uint64_t(1) << 30);
  EXPECT_EQ(base::read_file(sparse, 1 << 20).error().code, EFBIG);
}

// Only a regular file is read; anything else is refused at once, a pipe without a writer too.
TEST_F(AtomicWrite, ReadFileRefusesWhatIsNotARegularFile) {
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& path : {fifo, dir_, fs::path("/dev/null")}) {
    SCOPED_TRACE(path);
    auto r = base::read_file(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "not a regular file");
  }
}

}  // namespace

namespace {

// A unique sibling: the whole content or the old file, and never a sibling left behind, also when a
// write fails part way or the rename is refused.
TEST_F(AtomicWrite, UniqueSiblingLeavesTheOldFileOrTheNewOne) {
  const fs::path target = dir_ / "report.txt";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0600);
  ASSERT_TRUE(base::atomic_write(target, "new and longer", base::FileMode::Normal, std::nullopt, base::Sibling::Unique).has_value());
  EXPECT_EQ(base::read_file(target).value(), "new and longer");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"report.txt"});

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = base::atomic_write(target, std::string(100, 'n'), base::FileMode::Normal, std::nullopt, base::Sibling::Unique);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, SIG_DFL);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "File too large (os error 27)");
  EXPECT_EQ(base::read_file(target).value(), "new and longer");
  EXPECT_EQ(entries(), std::vector<std::string>{"report.txt"});

  const fs::path folder = dir_ / "folder";
  fs::create_directories(folder / "inside");
  r = base::atomic_write(folder, "x", base::FileMode::Normal, std::nullopt, base::Sibling::Unique);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Is a directory (os error 21)");
  EXPECT_EQ(entries(), (std::vector<std::string>{"folder", "report.txt"}));
}

}  // namespace

namespace {

// A file written by another writer (a download streamed to disk): the target gets what it wrote and
// keeps its mode, whether the writer fills the sibling in place or makes it anew (a private file,
// as the download does); a writer's failure, a sibling that cannot be made and a refused rename
// each leave the target as it was and nothing beside it.
TEST_F(AtomicWrite, FillReplacesWithWhatTheWriterWrote) {
  const fs::path target = dir_ / "Corvane.AppImage";
  auto anew = [](std::string content) {
    return [content](const fs::path& sibling) -> std::expected<void, std::string> {
      fs::remove(sibling);
      const int fd = ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      const bool whole = fd >= 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
      if (fd >= 0) ::close(fd);
      if (!whole) return std::unexpected("the writer could not write");
      return {};
    };
  };
  auto in_place = [](std::string content) {
    return [content](const fs::path& sibling) -> std::expected<void, std::string> {
      EXPECT_TRUE(fs::is_empty(sibling));
      std::ofstream(sibling, std::ios::binary | std::ios::app) << content;
      return {};
    };
  };
  auto step = [](const base::FillError& e) -> std::string {
    return e.is<base::FillError::Sibling>() ? "sibling" : e.is<base::FillError::Fill>() ? "fill" : "replace";
  };
  struct Row {
    const char* name;
    fs::path target;
    base::FillFn fill;
    base::FileMode mode;
    std::string failed;  // the step that failed and its text; empty for a replacement
    mode_t bits;        // the target's afterwards
    std::string content;
  } rows[] = {
      {"made anew", target, anew("new AppImage"), base::FileMode::Normal, "", 0750, "new AppImage"},
      {"filled in place", target, in_place("in place"), base::FileMode::Normal, "", 0750, "in place"},
      {"a secret", target, anew("secret"), base::FileMode::Secret, "", 0600, "secret"},
      {"the writer failed",
       target,
       [](const fs::path& sibling) -> std::expected<void, std::string> {
         std::ofstream(sibling) << "half";
         return std::unexpected("the update's signature does not hold");
       },
       base::FileMode::Normal, "fill: the update's signature does not hold", 0750, "old"},
      {"no folder for a sibling", dir_ / "missing" / "x", in_place("x"), base::FileMode::Normal,
       "sibling: No such file or directory (os error 2)", 0750, "old"},
      {"rename over a folder", dir_ / "folder", in_place("x"), base::FileMode::Normal,
       "replace: Is a directory (os error 21)", 0750, "old"},
  };
  fs::create_directories(dir_ / "folder" / "inside");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    { std::ofstream(target, std::ios::binary | std::ios::trunc) << "old"; }
    ASSERT_EQ(::chmod(target.c_str(), 0750), 0);
    auto done = base::atomic_fill(r.target, r.fill, r.mode);
    EXPECT_EQ(done ? "" : step(done.error()) + ": " + done.error().text(), r.failed);
    EXPECT_EQ(base::read_file(target).value(), r.content);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, r.bits);
    EXPECT_EQ(entries(), (std::vector<std::string>{"Corvane.AppImage", "folder"}));
  }
}

}  // namespace
