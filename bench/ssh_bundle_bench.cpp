// Bundling node files over SSH into a gzip-compressed tar stream, against single-core `gzip -6`
// on the same bytes in the same run. Two sandboxed sshd nodes (tests/bundle/node_sandbox.hpp)
// each hold half of the data (1 GiB in all by default) as log-like text; each file is downloaded
// with the Linux SSH communicator and its bytes copied straight into a libarchive tar.gz entry
// (level 6) through a 64 KiB buffer, the entry header written with the size SCP reported first.
//
//   bench_ssh_bundle [MiB per node, default 512]
//
// Prints the archive throughput, gzip -6's, their ratio and the peak resident size. Exits 1 when
// the peak resident size is 64 MiB or more or the ratio is below 0.9; 77 when not root.
#include <archive.h>
#include <archive_entry.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "bundle/log/log.hpp"
#include "bundle/node/ssh/ssh.hpp"
#include "node_sandbox.hpp"

using namespace brevik;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "bench-node-pw-1";

// Log-like lines with varying numbers and words, so compression has real work to do (gzip -6
// leaves about a fifth of it).
Result<void> writeLogFile(sandbox::NodeSandbox& node, const std::string& path, uint64_t bytes) {
  BREVIK_CHECK(node.writeFile(path, "", 0644));
  std::ofstream out(node.hostPath(path), std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(static_cast<uint64_t>(bytes) ^ std::hash<std::string>{}(node.address()));
  static const char* words[] = {"kubelet", "containerd", "etcd", "apiserver", "scheduler",
                                "sync",    "pod",        "volume", "mount",   "error",
                                "info",    "warning",    "node",   "lease",   "probe"};
  std::string chunk;
  uint64_t written = 0;
  uint64_t line = 0;
  while (written < bytes) {
    chunk.clear();
    while (chunk.size() < (1 << 20)) {
      uint64_t r = rng();
      chunk += fmt::format("2026-12-15T14:{:02}:{:02}.{:06}Z node-{} {}[{}]: {} {} id={:016x} "
                           "took={}ms line={}\n",
                           (r >> 8) % 60, (r >> 16) % 60, r % 1000000, r % 3, words[r % 15],
                           1000 + (r >> 20) % 9000, words[(r >> 24) % 15], words[(r >> 28) % 15],
                           rng(), (r >> 32) % 5000, line++);
    }
    uint64_t take = std::min<uint64_t>(chunk.size(), bytes - written);
    out.write(chunk.data(), static_cast<std::streamsize>(take));
    written += take;
  }
  if (!out) return fail("writing the node's data failed");
  return {};
}

long peakRssKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mibPerNode = argc > 1 ? std::stoull(argv[1]) : 512;
  if (auto why = sandbox::NodeSandbox::unavailable()) {
    std::fprintf(stderr, "skipped: %s\n", why->c_str());
    return 77;
  }
  bundle::log::SetLevel(bundle::Level::Warning);
  char scratchTemplate[] = "/tmp/ssh-bench-XXXXXX";
  std::string scratch = ::mkdtemp(scratchTemplate);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{scratch};

  std::vector<std::unique_ptr<sandbox::NodeSandbox>> nodes;
  const std::string dataPath = "/tmp/node-data.log";
  for (int i = 0; i < 2; ++i) {
    auto node = sandbox::NodeSandbox::start({.password = kPassword});
    if (!node) {
      std::fprintf(stderr, "node: %s\n", node.error().message().c_str());
      return 2;
    }
    if (auto written = writeLogFile(**node, dataPath, mibPerNode << 20); !written) {
      std::fprintf(stderr, "%s\n", written.error().message().c_str());
      return 2;
    }
    nodes.push_back(std::move(*node));
  }
  long rssBefore = peakRssKiB();
  bundle::Context ctx = bundle::Context::background();
  std::array<char, 64 * 1024> buffer;

  // The transfer alone, bytes dropped: what SSH costs before any compression.
  auto started = Clock::now();
  for (const auto& node : nodes) {
    auto comm = bundle::LinuxSSHCommunicator::New(
        {.host = node->address(), .auth = {.Password = kPassword}},
        {.knownHostsPath = scratch + "/known_hosts"});
    if (!comm) {
      std::fprintf(stderr, "%s\n", comm.error().message().c_str());
      return 2;
    }
    auto stream = (*comm)->DownloadFile(ctx, dataPath);
    if (!stream) return 2;
    for (;;) {
      auto n = (*stream)->Read(buffer);
      if (!n || *n == 0) break;
    }
    (void)(*stream)->Close();
  }
  double transferSeconds = std::chrono::duration<double>(Clock::now() - started).count();

  // The archive: every node's file as one entry, copied through a small buffer.
  started = Clock::now();
  archive* ar = archive_write_new();
  archive_write_add_filter_gzip(ar);
  archive_write_set_options(ar, "gzip:compression-level=6");
  archive_write_set_format_pax_restricted(ar);
  std::string archivePath = scratch + "/bundle.tar.gz";
  if (archive_write_open_filename(ar, archivePath.c_str()) != ARCHIVE_OK) {
    std::fprintf(stderr, "archive: %s\n", archive_error_string(ar));
    return 2;
  }
  uint64_t total = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto comm = bundle::LinuxSSHCommunicator::New(
        {.host = nodes[i]->address(), .auth = {.Password = kPassword}},
        {.knownHostsPath = scratch + "/known_hosts"});
    if (!comm) {
      std::fprintf(stderr, "%s\n", comm.error().message().c_str());
      return 2;
    }
    auto stream = (*comm)->DownloadFile(ctx, dataPath);
    if (!stream) {
      std::fprintf(stderr, "%s\n", stream.error().message().c_str());
      return 2;
    }
    uint64_t size = *(*stream)->Size();
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, fmt::format("node-{}/node-data.log", i + 1).c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0600);
    archive_write_header(ar, entry);
    archive_entry_free(entry);
    for (;;) {
      auto n = (*stream)->Read(buffer);
      if (!n) {
        std::fprintf(stderr, "%s\n", n.error().message().c_str());
        return 2;
      }
      if (*n == 0) break;
      if (archive_write_data(ar, buffer.data(), *n) < 0) {
        std::fprintf(stderr, "archive: %s\n", archive_error_string(ar));
        return 2;
      }
      total += *n;
    }
    (void)(*stream)->Close();
  }
  archive_write_close(ar);
  archive_write_free(ar);
  double archiveSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  long rssPeak = peakRssKiB();

  // gzip -6 on one core over the same bytes, read from the nodes' files.
  started = Clock::now();
  for (const auto& node : nodes) {
    std::string command = "gzip -6 -c < '" + node->hostPath(dataPath) + "' > '" + scratch + "/x.gz'";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "gzip failed\n");
      return 2;
    }
  }
  double gzipSeconds = std::chrono::duration<double>(Clock::now() - started).count();

  double mib = static_cast<double>(total) / (1 << 20);
  double archiveRate = mib / archiveSeconds;
  double gzipRate = mib / gzipSeconds;
  double ratio = archiveRate / gzipRate;
  std::printf("bytes bundled:          %.0f MiB from %zu nodes (archive %.0f MiB)\n", mib,
              nodes.size(),
              static_cast<double>(std::filesystem::file_size(archivePath)) / (1 << 20));
  std::printf("archive over SSH:       %.2f s, %.1f MiB/s\n", archiveSeconds, archiveRate);
  std::printf("SSH transfer alone:     %.2f s, %.1f MiB/s\n", transferSeconds, mib / transferSeconds);
  std::printf("gzip -6, one core:      %.2f s, %.1f MiB/s\n", gzipSeconds, gzipRate);
  std::printf("ratio archive/gzip:     %.2f (target >= 0.90)\n", ratio);
  std::printf("peak resident size:     %.1f MiB (before the transfer %.1f MiB; target < 64 MiB)\n",
              rssPeak / 1024.0, rssBefore / 1024.0);
  return (rssPeak < 64 * 1024 && ratio >= 0.9) ? 0 : 1;
}
