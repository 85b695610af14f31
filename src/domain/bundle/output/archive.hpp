// The support-bundle archive: one flat gzip-compressed tar file of regular entries (permission
// 0640, modification time = time of writing), and the rule that turns a node download into
// entries: a download smaller than one chunk is one entry under the base name; otherwise every
// chunk is an entry "<base>.FRAG-<n>", and concatenating them in order restores the file.
//
//   auto archive = BREVIK_TRY(openBundleArchive(dir, "c1-ns-1700000000-support-bundle.tar.gz"));
//   auto stream = BREVIK_TRY(comm.DownloadFile(ctx, path));
//   BREVIK_CHECK(streamDownloadIntoArchive(*stream, *archive, linuxNodeBundleNaming(host), ...));
//   BREVIK_CHECK(archive->Close());
//
// Memory stays bounded: each entry header is written with the chunk's exact size (the download
// reports the file's size first) and the bytes are copied through a small buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "bundle/node/communicator.hpp"
#include "util/error.hpp"

namespace brevik::bundle {

// Where entries go. Writers are not safe for concurrent use; the run serialises them.
class ArchiveWriter {
 public:
  virtual ~ArchiveWriter() = default;
  // Starts a regular-file entry of exactly `size` bytes.
  [[nodiscard]] virtual Result<void> BeginEntry(const std::string& name, uint64_t size) = 0;
  // Appends bytes to the current entry.
  [[nodiscard]] virtual Result<void> WriteData(std::span<const char> data) = 0;
  // Ends the current entry (a short entry is padded with zero bytes).
  [[nodiscard]] virtual Result<void> FinishEntry() = 0;
  // Closes the tar stream, the gzip stream and the file, stopping at the first error. Calling it
  // again does nothing.
  [[nodiscard]] virtual Result<void> Close() = 0;
};

// Creates (or truncates) `outputDir`/`fileName` with permission 0600 (it holds node logs),
// wrapped in gzip (default level) and tar. Error: "failed to create bundle file <path>: <cause>".
[[nodiscard]] Result<std::unique_ptr<ArchiveWriter>> openBundleArchive(const std::string& outputDir,
                                                                       const std::string& fileName);

// How one download is named and split.
struct EntryNaming {
  std::string base;           // entry name of a download smaller than one chunk
  uint64_t chunkSize = 0;     // bytes per chunk
  bool paddedNumbers = true;  // "%07d" fragment numbers, or plain numbers
  // The entry name of fragment `n` (counted from 1).
  std::string fragment(uint64_t n) const;
};

inline constexpr uint64_t kNodeChunkSize = 100ull * 1024 * 1024;          // 104857600
inline constexpr uint64_t kControlPlaneChunkSize = 500ull * 1024 * 1024;  // 524288000

EntryNaming linuxNodeBundleNaming(const std::string& hostName);    // <host>.tar.gz
EntryNaming windowsNodeBundleNaming(const std::string& hostName);  // <host>.zip
EntryNaming kubectlOutputNaming();                                 // kubectl-output.tar.gz
EntryNaming toolsOutputNaming();                                   // tools-output.tar.gz

// Called with each entry name before its header is written.
using EntryObserver = std::function<void(const std::string& entryName)>;

// The number of bytes copied into entries. A download without bytes writes nothing and returns 0
// (the caller reports it). Errors: the stream's size or read errors as they are; a transfer that
// ends before the announced size: "download ended after <n> of <size> bytes"; archive write
// failures as they are, marked with where they happened ("Error writing file header." or
// "Error writing file data." is logged by the caller with the entry name).
struct StreamFailure {
  enum class Stage { Download, Header, Data } stage = Stage::Download;
  std::string entryName;
};
[[nodiscard]] Result<uint64_t> streamDownloadIntoArchive(DownloadStream& stream,
                                                         ArchiveWriter& archive,
                                                         const EntryNaming& naming,
                                                         const EntryObserver& onEntry,
                                                         StreamFailure* failure = nullptr);

}  // namespace brevik::bundle
