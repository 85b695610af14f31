/*
 * Exercises readWholeFile on real files, a directory and a named pipe, and errnoText on its own.
 * The fixture gives each test a scratch directory and a helper that writes a file and returns its
 * path. The tests then compare content, or the error's text, kind and root cause. The size limit
 * is inclusive: content of exactly that many bytes is accepted, one more is refused.
 */
#include "util/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

namespace brevik {
namespace {

namespace fs = std::filesystem;

class ReadWholeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory,
    // which TearDown deletes whole.
    dir_ = fs::temp_directory_path() / ("brevik-file-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
};

TEST_F(ReadWholeFile, ReadsUpToTheLimit) {
  // The explicit length is needed because a plain literal would end at the embedded zero byte and
  // leave just "a". The file must come back byte for byte.
  const std::string content("a\0b\nc", 5);
  auto path = write("five", content);
  EXPECT_EQ(readWholeFile(path, 5).value(), content);
  EXPECT_EQ(readWholeFile(path, 5, FileType::Regular).value(), content);
  // A limit of zero still admits an empty file, the smallest case of the inclusive bound.
  EXPECT_EQ(readWholeFile(write("empty", ""), 0).value(), "");
}

TEST_F(ReadWholeFile, RefusesWhatItCannotOrMayNotRead) {
  const auto five = write("five", "12345");
  const auto missing = (dir_ / "missing").string();
  const auto dir = dir_.string();
  // message is the full text with path and operation, while root is the innermost cause. For the
  // oversized file they differ in wording too: the message names the 4 bytes, the root is a fixed
  // text.
  struct Case {
    const char* label;
    std::string path;
    size_t limit;
    FileType accept;
    std::string message;
    ErrorKind kind;
    std::string root;
  } cases[] = {
      {"missing", missing, 10, FileType::Any, "open " + missing + ": No such file or directory",
       ErrorKind::NotFound, "No such file or directory"},
      {"directory", dir, 10, FileType::Any, "read " + dir + ": Is a directory", ErrorKind::Io,
       "Is a directory"},
      {"directory, regular only", dir, 10, FileType::Regular, dir + ": not a regular file",
       ErrorKind::Invalid, "not a regular file"},
      {"one byte over", five, 4, FileType::Any, five + ": the file is larger than 4 bytes",
       ErrorKind::Invalid, "the file is larger than allowed"},
  };
  for (const auto& c : cases) {
    auto r = readWholeFile(c.path, c.limit, c.accept);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().message(), c.message) << c.label;
    EXPECT_EQ(r.error().kind(), c.kind) << c.label;
    EXPECT_EQ(r.error().root().message(), c.root) << c.label;
  }
  // Callers can recognise this failure by the sentinel's identity, without reading the message.
  EXPECT_TRUE(readWholeFile(five, 4).error().is(kFileTooLarge));
}

TEST_F(ReadWholeFile, HoldsAPipeToTheLimit) {
  // A pipe has no size to look at first: the limit is kept while reading.
  auto fifo = (dir_ / "fifo").string();
  // The reader and writer in the loop below use the same pipe twice, once for each case.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [content, limit, ok] : {std::tuple{"abc", 3, true}, {"abcd", 3, false}}) {
    // Opening a pipe for writing blocks until a reader opens it, so the writer needs its own
    // thread; in one thread the two opens would wait for each other.
    std::thread writer([&, content = std::string(content)] {
      int fd = ::open(fifo.c_str(), O_WRONLY);
      if (fd < 0) return;
      (void)!::write(fd, content.data(), content.size());
      ::close(fd);
    });
    auto r = readWholeFile(fifo, size_t(limit));
    // Joined before the next round, because destroying a joinable thread ends the program and a
    // late writer could feed the following case.
    writer.join();
    EXPECT_EQ(bool(r), ok) << content;
    if (ok) EXPECT_EQ(*r, content);
    if (!ok) EXPECT_TRUE(r.error().is(kFileTooLarge)) << content;
  }
}

TEST(ErrnoText, WritesTheSystemTextInEitherCase) {
  // Only the first letter differs between the forms. The lower-case default suits text placed
  // after a prefix in a longer message.
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(errnoText(ENOENT, ErrnoCase::AsIs), "No such file or directory");
  EXPECT_EQ(errnoText(EACCES), "permission denied");
}

}  // namespace
}  // namespace brevik
