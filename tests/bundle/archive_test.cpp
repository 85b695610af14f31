/*
 * Runs downloads of known content through streamDownloadIntoArchive and checks the archive entries
 * that result: one plain entry, numbered fragments, none at all, or an error for a transfer cut
 * short. The chunking tests write to a RecordingArchive and inspect the state it shares with the
 * test. The BundleArchive tests go through openBundleArchive instead and read the finished file
 * back with libarchive, so names, modes and bytes are judged by a separate reader.
 */
#include "bundle/output/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "fake_node.hpp"

namespace brevik::bundle {
namespace {

using testing::Content;
using testing::ContentStream;
using testing::RecordingArchive;

constexpr uint64_t MiB = 1024 * 1024;

struct ChunkCase {
  const char* label;
  EntryNaming naming;
  uint64_t size;
  // Expected name and size of each entry, in the order they are written.
  std::vector<std::pair<std::string, uint64_t>> entries;
};

// Entry names, boundaries and contents of the chunk rule; the recording archive checks every
// byte against the generated source, so the fragments' concatenation equals it.
TEST(ArchiveChunking, EntryNamesBoundariesAndContents) {
  // A download below the chunk size keeps its plain name; one that reaches it is fragmented, so
  // exactly 100 MiB still gives a single FRAG-0000001. With 100 MiB chunks, 250 MiB splits into
  // 100 + 100 + 50. The kubectl dump uses 500 MiB chunks and unpadded numbers, so 600 MiB splits
  // into 500 + 100.
  const std::vector<ChunkCase> cases = {
      {"node bundle of 40 MiB",
       linuxNodeBundleNaming("node-a"),
       40 * MiB,
       {{"node-a.tar.gz", 40 * MiB}}},
      {"node bundle of exactly 100 MiB",
       linuxNodeBundleNaming("node-a"),
       100 * MiB,
       {{"node-a.tar.gz.FRAG-0000001", 100 * MiB}}},
      {"node bundle of 250 MiB",
       linuxNodeBundleNaming("node-a"),
       250 * MiB,
       {{"node-a.tar.gz.FRAG-0000001", 100 * MiB},
        {"node-a.tar.gz.FRAG-0000002", 100 * MiB},
        {"node-a.tar.gz.FRAG-0000003", 50 * MiB}}},
      {"windows bundle one byte over a chunk",
       windowsNodeBundleNaming("win-1"),
       100 * MiB + 1,
       {{"win-1.zip.FRAG-0000001", 100 * MiB}, {"win-1.zip.FRAG-0000002", 1}}},
      {"control-plane dump of 600 MiB",
       kubectlOutputNaming(),
       600 * MiB,
       {{"kubectl-output.tar.gz.FRAG-1", 500 * MiB}, {"kubectl-output.tar.gz.FRAG-2", 100 * MiB}}},
      {"tool output below a chunk", toolsOutputNaming(), 3, {{"tools-output.tar.gz", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto state = std::make_shared<RecordingArchive::State>();
    // Must equal the seed given to Content::pattern below, or correct bytes would be counted as
    // mismatches.
    state->checkSeed = 7;
    RecordingArchive archive(state);
    ContentStream stream(Content::pattern(c.size, 7));
    std::vector<std::string> announced;
    auto copied = streamDownloadIntoArchive(stream, archive, c.naming,
                                            [&](const std::string& n) { announced.push_back(n); });
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(*copied, c.size);
    // Stops the test on a wrong count, because the loop indexes state->entries by the expected
    // positions.
    ASSERT_EQ(state->entries.size(), c.entries.size());
    for (size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(state->entries[i].name, c.entries[i].first);
      EXPECT_EQ(state->entries[i].size, c.entries[i].second);
      EXPECT_EQ(state->entries[i].written, c.entries[i].second);
      EXPECT_EQ(announced[i], c.entries[i].first);
    }
    // The offset runs on across fragments: the 250 MiB case ends at 250 MiB, not at the 50 MiB of
    // its last entry.
    EXPECT_EQ(state->offset, c.size);
    EXPECT_EQ(state->mismatches, 0u);
  }
}

// Zero bytes count as success with a total of 0, and not even an empty entry is created.
TEST(ArchiveChunking, EmptyDownloadWritesNothing) {
  auto state = std::make_shared<RecordingArchive::State>();
  RecordingArchive archive(state);
  ContentStream stream(Content::literal(""));
  auto copied = streamDownloadIntoArchive(stream, archive, linuxNodeBundleNaming("n"), {});
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, 0u);
  EXPECT_TRUE(state->entries.empty());
}

// A transfer that stops short of its announced size is an error, not a silently padded entry.
TEST(ArchiveChunking, ShortTransferFails) {
  // Announces 10 bytes, delivers 4 on the first Read and then returns 0, which marks the end of
  // the stream.
  class Short : public DownloadStream {
   public:
    Result<uint64_t> Size() override { return 10; }
    Result<size_t> Read(std::span<char> b) override {
      if (given) return 0;
      given = true;
      std::fill_n(b.data(), 4, 'x');
      return 4;
    }
    Result<void> Close() override { return {}; }
    bool given = false;
  } stream;
  auto state = std::make_shared<RecordingArchive::State>();
  RecordingArchive archive(state);
  // Filled in on failure to tell which side broke; here it must name the download, not the
  // archive.
  StreamFailure where;
  auto copied = streamDownloadIntoArchive(stream, archive, linuxNodeBundleNaming("n"), {}, &where);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "download ended after 4 of 10 bytes");
  EXPECT_EQ(where.stage, StreamFailure::Stage::Download);
}

// The real archive: gzip tar, flat regular entries 0640 with their exact bytes, file 0600 even
// when a world-readable file of that name existed.
TEST(BundleArchive, WritesReadableGzipTarPrivately) {
  auto dir =
      std::filesystem::temp_directory_path() / ("bundle-archive-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "b.tar.gz";
  {
    // The file is created first and widened with chmod afterwards, because the mode fopen gives
    // depends on the umask.
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fclose(f);
  }
  ::chmod(path.c_str(), 0666);

  auto archive = openBundleArchive(dir.string(), "b.tar.gz");
  ASSERT_TRUE(archive) << archive.error().message();
  ContentStream one(Content::literal("hello node"));
  ASSERT_TRUE(streamDownloadIntoArchive(one, **archive, linuxNodeBundleNaming("node-a"), {}));
  ContentStream two(Content::pattern(200000, 3));
  // 200000 bytes in chunks of 65536 make three full fragments (196608 bytes) and a last one of
  // 3392, hence the four x.zip names expected below.
  EntryNaming small{"x.zip", 65536, true};
  ASSERT_TRUE(streamDownloadIntoArchive(two, **archive, small, {}));
  // Closing has to come before the read-back, since the end of the tar and the gzip trailer are
  // written only when the archive is finished.
  ASSERT_TRUE((*archive)->Close());
  ASSERT_TRUE((*archive)->Close());  // twice is harmless

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct archive* r = archive_read_new();
  archive_read_support_filter_gzip(r);
  archive_read_support_format_tar(r);
  ASSERT_EQ(archive_read_open_filename(r, path.c_str(), 10240), ARCHIVE_OK);
  std::vector<std::string> names;
  std::string all;
  struct archive_entry* e = nullptr;
  // The loop ends on a read error just as it does at the end of the archive; the comparison of
  // names afterwards exposes an early stop.
  while (archive_read_next_header(r, &e) == ARCHIVE_OK) {
    names.push_back(archive_entry_pathname(e));
    EXPECT_EQ(archive_entry_perm(e), 0640u);
    EXPECT_EQ(archive_entry_filetype(e), static_cast<unsigned>(AE_IFREG));
    char buf[8192];
    std::string data;
    for (la_ssize_t n; (n = archive_read_data(r, buf, sizeof buf)) > 0;) data.append(buf, n);
    // The first entry is the small download; the later ones are joined in archive order to rebuild
    // the 200000-byte pattern.
    if (names.size() == 1) {
      EXPECT_EQ(data, "hello node");
    } else {
      all += data;
    }
  }
  archive_read_free(r);
  EXPECT_EQ(names,
            (std::vector<std::string>{"node-a.tar.gz", "x.zip.FRAG-0000001", "x.zip.FRAG-0000002",
                                      "x.zip.FRAG-0000003", "x.zip.FRAG-0000004"}));
  ASSERT_EQ(all.size(), 200000u);
  bool same = true;
  // Position i counts from the start of the whole download, so a lost, repeated or swapped
  // fragment breaks the comparison.
  for (size_t i = 0; i < all.size(); ++i) same = same && all[i] == testing::patternByte(3, i);
  EXPECT_TRUE(same);
  std::filesystem::remove_all(dir);
}

// Opening does not create the folder, and the error carries the full path with the system's
// reason.
TEST(BundleArchive, MissingFolderFailsNamingThePath) {
  auto archive = openBundleArchive("/nonexistent-bundle-dir", "b.tar.gz");
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().message(),
            "failed to create bundle file /nonexistent-bundle-dir/b.tar.gz: no such file or "
            "directory");
}

}  // namespace
}  // namespace brevik::bundle
