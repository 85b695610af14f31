/*
 * Writes downloads as entries into one gzip-compressed tar file through libarchive.
 * openBundleArchive creates the file, sets up the libarchive handle and gives both to a
 * LibArchiveWriter, which owns them from then on. streamDownloadIntoArchive asks a stream for its
 * size, derives entry names and sizes from an EntryNaming, and calls BeginEntry, WriteData and
 * FinishEntry in that order for each entry. The caller ends with Close, which writes the archive's
 * trailer.
 */
#include "bundle/output/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "util/file.hpp"

namespace brevik::bundle {
namespace {

class LibArchiveWriter : public ArchiveWriter {
 public:
  LibArchiveWriter(struct archive* a, int fd) : a_(a), fd_(fd) {}
  // Releases the handle and the descriptor when Close has not been called, but drops the error; a
  // caller that must know whether the archive is whole calls Close itself.
  ~LibArchiveWriter() override { (void)Close(); }

  Result<void> BeginEntry(const std::string& name, uint64_t size) override {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0640);
    archive_entry_set_mtime(e, std::time(nullptr), 0);
    // The size set above has to be exact because a tar header precedes its data. The entry can be
    // freed before the result is checked, since the error text belongs to a_.
    int rc = archive_write_header(a_, e);
    archive_entry_free(e);
    if (rc != ARCHIVE_OK) return fail(libError("write header"), ErrorKind::Io);
    return {};
  }

  Result<void> WriteData(std::span<const char> data) override {
    while (!data.empty()) {
      la_ssize_t n = archive_write_data(a_, data.data(), data.size());
      // Zero counts as a failure too: the span would not shrink and the loop would not end.
      if (n <= 0) return fail(libError("write data"), ErrorKind::Io);
      data = data.subspan(static_cast<size_t>(n));
    }
    return {};
  }

  Result<void> FinishEntry() override {
    if (archive_write_finish_entry(a_) != ARCHIVE_OK) {
      return fail(libError("finish entry"), ErrorKind::Io);
    }
    return {};
  }

  Result<void> Close() override {
    if (a_ == nullptr) return {};
    Result<void> result;
    // The trailer and the last gzip bytes go out here, so the descriptor must still be open.
    // libError reads a_ and has to run before the free; a failed ::close is reported only when
    // nothing failed earlier.
    if (archive_write_close(a_) != ARCHIVE_OK)
      result = fail(libError("close archive"), ErrorKind::Io);
    archive_write_free(a_);
    a_ = nullptr;
    if (::close(fd_) != 0 && result) result = fail(fmt::format("close: {}", errnoText(errno)));
    return result;
  }

 private:
  std::string libError(std::string_view what) const {
    const char* s = archive_error_string(a_);
    return fmt::format("{}: {}", what, s ? s : "unknown archive error");
  }

  struct archive* a_;
  int fd_;
};

}  // namespace

Result<std::unique_ptr<ArchiveWriter>> openBundleArchive(const std::string& outputDir,
                                                         const std::string& fileName) {
  std::string path = outputDir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += fileName;
  auto bad = [&](std::string cause) {
    return fail(Error(std::move(cause), ErrorKind::Io)
                    .wrap(fmt::format("failed to create bundle file {}", path)));
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return bad(errnoText(errno));
  // An existing file keeps its old permission on truncation; node logs stay private.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return bad(errnoText(err));
  }
  struct archive* a = archive_write_new();
  if (a == nullptr || archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(a) != ARCHIVE_OK ||
      archive_write_open_fd(a, fd) != ARCHIVE_OK) {
    // The text belongs to the handle, so it is copied before the handle is freed.
    std::string cause = a && archive_error_string(a) ? archive_error_string(a) : "archive setup";
    if (a) archive_write_free(a);
    ::close(fd);
    return bad(cause);
  }
  return std::make_unique<LibArchiveWriter>(a, fd);
}

std::string EntryNaming::fragment(uint64_t n) const {
  return paddedNumbers ? fmt::format("{}.FRAG-{:07d}", base, n)
                       : fmt::format("{}.FRAG-{}", base, n);
}

EntryNaming linuxNodeBundleNaming(const std::string& hostName) {
  return {hostName + ".tar.gz", kNodeChunkSize, true};
}
EntryNaming windowsNodeBundleNaming(const std::string& hostName) {
  return {hostName + ".zip", kNodeChunkSize, true};
}
EntryNaming kubectlOutputNaming() {
  return {"kubectl-output.tar.gz", kControlPlaneChunkSize, false};
}
EntryNaming toolsOutputNaming() {
  return {"tools-output.tar.gz", kControlPlaneChunkSize, false};
}

Result<uint64_t> streamDownloadIntoArchive(DownloadStream& stream, ArchiveWriter& archive,
                                           const EntryNaming& naming, const EntryObserver& onEntry,
                                           StreamFailure* failure) {
  StreamFailure local;
  StreamFailure& where = failure ? *failure : local;
  where = {};
  uint64_t size = BREVIK_TRY(stream.Size());
  if (size == 0) return 0;
  // With 100 MiB chunks, 250 MiB gives a count of 3 and entries of 100, 100 and 50 MiB. Exactly
  // 100 MiB is not single: it becomes one entry with the suffix FRAG-0000001. A chunk size of 0
  // means no splitting, yet the name still carries the fragment number.
  const uint64_t chunk = naming.chunkSize == 0 ? size : naming.chunkSize;
  const bool single = size < chunk;
  const uint64_t count = single ? 1 : (size + chunk - 1) / chunk;
  std::array<char, 64 * 1024> buffer{};
  uint64_t copied = 0;
  for (uint64_t n = 1; n <= count; ++n) {
    const uint64_t entrySize = single ? size : std::min(chunk, size - (n - 1) * chunk);
    const std::string name = single ? naming.base : naming.fragment(n);
    where.entryName = name;
    if (onEntry) onEntry(name);
    if (auto r = archive.BeginEntry(name, entrySize); !r) {
      where.stage = StreamFailure::Stage::Header;
      return fail(r.error());
    }
    uint64_t left = entrySize;
    while (left > 0) {
      // Capping the read at what is left of this entry keeps bytes of the next chunk out of it.
      auto want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      auto got = stream.Read(std::span<char>(buffer.data(), want));
      // A read of 0 bytes before the announced size is an early end. The open entry is finished
      // all the same, so that later entries can follow it; the download's own error is the one
      // returned.
      if (!got || *got == 0) {
        where.stage = StreamFailure::Stage::Download;
        (void)archive.FinishEntry();
        if (!got) return fail(got.error());
        return fail(fmt::format("download ended after {} of {} bytes", copied, size));
      }
      if (auto r = archive.WriteData(std::span<const char>(buffer.data(), *got)); !r) {
        where.stage = StreamFailure::Stage::Data;
        return fail(r.error());
      }
      left -= *got;
      copied += *got;
    }
    if (auto r = archive.FinishEntry(); !r) {
      where.stage = StreamFailure::Stage::Data;
      return fail(r.error());
    }
  }
  return copied;
}

}  // namespace brevik::bundle
