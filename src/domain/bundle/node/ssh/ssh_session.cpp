// The libssh side of the SSH transport: dialing with the host key check and the login, command
// channels, and the SCP protocol (source and sink) over an exec channel.
#include <fmt/format.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>

#include "bundle/log/log.hpp"
#include "bundle/node/ssh/ssh.hpp"
#include "bundle/node/ssh/ssh_loader.hpp"
#include "config/context.hpp"

namespace brevik::bundle {

// The order of the tests decides the kind. A timeout wins at every step; after that a host key or
// login failure has a fixed kind whatever the text says, so "Permission denied" is Unauthorized at
// Auth but Forbidden during a transfer. For example "scp: /tmp/x: No such file or directory" at
// Transfer passes the connection words and ends as NotFound.
ErrorKind sshErrorKind(SSHStep step, std::string_view text) {
  auto has = [&](std::string_view word) {
    auto it = std::search(text.begin(), text.end(), word.begin(), word.end(),
                          [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    return it != text.end();
  };
  if (has("timeout") || has("timed out")) return ErrorKind::Timeout;
  if (step == SSHStep::HostKey) return ErrorKind::Denied;
  if (step == SSHStep::Auth) return ErrorKind::Unauthorized;
  if (has("connection refused") || has("no route") || has("unreachable") ||
      has("connection reset") || has("socket error") || has("disconnected") ||
      has("connection closed") || has("broken pipe"))
    return ErrorKind::Unavailable;
  if (has("no such file")) return ErrorKind::NotFound;
  if (has("permission denied")) return ErrorKind::Forbidden;
  return ErrorKind::Io;
}

Result<std::string> defaultKnownHostsPath() {
  auto dir = config::getConfigDir();
  if (!dir) return fail(dir.error().wrap("could not locate the known-hosts file"));
  // Only builds the path. The file need not exist yet: verifyHostKey creates its folder when the
  // first key is recorded.
  return (std::filesystem::path(*dir) / "known_hosts").string();
}

namespace {

// ---- owners of libssh objects ----

struct SessionFree {
  // Also runs when connectSession gives up halfway, so each early return there disconnects.
  // Channels belong to their session and must be released before it.
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;

struct ChannelFree {
  void operator()(ssh_channel c) const {
    ssh_channel_close(c);
    ssh_channel_free(c);
  }
};
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelFree>;

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

// A libssh failure at `step` as an error of the matching kind: "<context>: <libssh's text>".
Error libsshError(SSHStep step, ssh_session session, std::string_view context) {
  // The session keeps only its latest error, so this must run before another libssh call on it.
  // The text is copied into a string at once. Callers pass an empty context when an outer layer
  // adds the prefix.
  const char* text = session ? ssh_get_error(session) : nullptr;
  std::string why = (text && *text) ? text : "unknown SSH error";
  return Error(context.empty() ? why : fmt::format("{}: {}", context, why),
               sshErrorKind(step, why));
}

Error canceled() { return Error("operation canceled", ErrorKind::Canceled); }

std::string hostLabel(const SSHConfig& config) {
  return fmt::format("{}:{}", config.node.host, config.node.auth.Port);
}

// "SHA256:<base64>" as OpenSSH prints it.
std::string fingerprint(ssh_key key) {
  // libssh allocates both the hash and the text, each with its own release function. A failure
  // yields "(unknown)" and not an error, since the result is only used in messages.
  unsigned char* hash = nullptr;
  size_t length = 0;
  if (key == nullptr || ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != 0)
    return "(unknown)";
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
  ssh_clean_pubkey_hash(&hash);
  std::string out = text ? text : "(unknown)";
  if (text) ssh_string_free_char(text);
  return out;
}

// The fingerprints of the keys the known-hosts file lists for the node ("host" for port 22,
// "[host]:port" otherwise), joined by ", ".
std::string recordedFingerprints(const SSHConfig& config) {
  std::string name = config.node.auth.Port == 22
                         ? config.node.host
                         : fmt::format("[{}]:{}", config.node.host, config.node.auth.Port);
  // Takes no lock itself: verifyHostKey calls this while holding the known-hosts mutex, which is
  // not recursive. A file that cannot be opened simply yields no lines.
  std::ifstream in(config.knownHostsPath);
  std::string line;
  std::string out;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string hosts, type, blob;
    // Blank and short lines fail the three-word read. Comment lines and "@" marker lines are
    // skipped because their first word is not a host list.
    if (!(words >> hosts >> type >> blob) || hosts.starts_with("#") || hosts.starts_with("@"))
      continue;
    bool listed = false;
    std::istringstream names(hosts);
    for (std::string one; std::getline(names, one, ',');) listed = listed || one == name;
    if (!listed) continue;
    ssh_key raw = nullptr;
    if (ssh_pki_import_pubkey_base64(blob.c_str(), ssh_key_type_from_name(type.c_str()), &raw) !=
        SSH_OK)
      continue;
    KeyPtr key(raw);
    if (!out.empty()) out += ", ";
    out += fingerprint(key.get());
  }
  // Reached with an empty result when the file could not be read, no entry had exactly this name,
  // or no matching key could be parsed.
  return out.empty() ? "(unreadable)" : out;
}

// The known-hosts file is read and appended by every worker: one at a time.
std::mutex& knownHostsMutex() {
  static std::mutex mu;
  return mu;
}

Result<void> verifyHostKey(ssh_session session, const SSHConfig& config) {
  // Held across both the check and the recording. Two workers reaching the same new host would
  // otherwise both find it unknown and both append it; this way the second one finds the first
  // one's entry. The mutex covers this process only.
  std::lock_guard lock(knownHostsMutex());
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK)
    return fail(libsshError(SSHStep::HostKey, session, "reading the host key"));
  KeyPtr presented(raw);
  std::string presentedPrint = fingerprint(presented.get());

  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
      return {};
    // OTHER means the host is listed, but with a key of another type. It is refused like a changed
    // key, not recorded as if the host were new.
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return fail(Error(
          fmt::format("host key of {} ({}) does not match the one recorded in {}: recorded {}, "
                      "presented {}; refusing to connect (if the node was rebuilt, remove its "
                      "line from that file)",
                      hostLabel(config), config.node.vmHostName, config.knownHostsPath,
                      recordedFingerprints(config), presentedPrint),
          ErrorKind::Denied));
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND: {
      std::error_code ec;
      auto dir = std::filesystem::path(config.knownHostsPath).parent_path();
      // A bare file name has no parent folder, so there is nothing to create. An existing folder
      // is not an error for create_directories.
      if (!dir.empty()) {
        std::filesystem::create_directories(dir, ec);
        if (ec)
          return fail(Error(fmt::format("creating {}: {}", dir.string(), ec.message()),
                            ErrorKind::Io));
      }
      // Appends the presented key to the file set as SSH_OPTIONS_KNOWNHOSTS. If that fails the
      // connection is given up, although the host itself was acceptable.
      if (ssh_session_update_known_hosts(session) != SSH_OK)
        return fail(libsshError(SSHStep::HostKey, session,
                                fmt::format("recording the host key in {}", config.knownHostsPath))
                        .withKind(ErrorKind::Io));
      log::Infof("Recorded the host key of {} ({}), fingerprint {}, in {}", hostLabel(config),
                 config.node.vmHostName, presentedPrint, config.knownHostsPath);
      return {};
    }
    case SSH_KNOWN_HOSTS_ERROR:
      break;
  }
  // libsshError would give Denied for this step, the kind meant for a refused key. A known-hosts
  // file that cannot be checked is an Io failure instead, as is a failed recording above.
  return fail(libsshError(SSHStep::HostKey, session,
                          fmt::format("checking the host key in {}", config.knownHostsPath))
                  .withKind(ErrorKind::Io));
}

Result<void> login(ssh_session session, const SSHConfig& config) {
  const auto& auth = config.node.auth;
  int rc;
  if (config.os == NodeOS::Linux) {
    // The null user name makes libssh use SSH_OPTIONS_USER, which connectSession set before
    // connecting.
    rc = ssh_userauth_password(session, nullptr, auth.Password.c_str());
  } else {
    ssh_key raw = nullptr;
    // No passphrase and no callback are given, so an encrypted key fails here. The error names no
    // part of the key.
    if (ssh_pki_import_privkey_base64(auth.PrivateKey.c_str(), nullptr, nullptr, nullptr, &raw) !=
        SSH_OK)
      return fail(Error("the private key cannot be parsed", ErrorKind::Invalid));
    KeyPtr key(raw);
    rc = ssh_userauth_publickey(session, nullptr, key.get());
  }
  if (rc == SSH_AUTH_SUCCESS) return {};
  std::string method = config.os == NodeOS::Linux ? "password" : "public key";
  // SSH_AUTH_ERROR means the exchange itself broke, so libssh's text is worth showing and may turn
  // the kind into Timeout. Other results, including a partial success that asks for a further
  // method, are reported below as a refusal.
  if (rc == SSH_AUTH_ERROR)
    return fail(libsshError(SSHStep::Auth, session,
                            fmt::format("{} login as {} failed", method, auth.Username)));
  return fail(Error(fmt::format("{} login as {} was refused by {}", method, auth.Username,
                                hostLabel(config)),
                    ErrorKind::Unauthorized));
}

// ---- reading from a channel ----

// Reads up to `size` bytes of standard output: what has arrived, at least one byte unless the
// channel ended (then 0). libssh's blocking read would wait until all `size` bytes are there;
// polling first takes whatever is buffered. Waits in slices of 500 ms so a stop request is seen.
Result<size_t> readSome(ssh_channel channel, ssh_session session, const Context& ctx, char* out,
                        size_t size) {
  for (;;) {
    if (ctx.cancelled()) return fail(canceled());
    int avail = ssh_channel_poll_timeout(channel, 500, 0);
    if (avail == SSH_ERROR) return fail(libsshError(SSHStep::Transfer, session, ""));
    if (avail == SSH_EOF) return 0;
    if (avail == 0) {
      // Nothing arrived within the slice: either the command is merely quiet, and the loop polls
      // again after checking for cancellation, or the channel has ended.
      if (ssh_channel_is_eof(channel)) return 0;
      continue;
    }
    // Asking for no more than is buffered keeps the read from waiting: with room for 65536 bytes
    // and 1400 available it takes 1400. A single read is capped at 1 MiB.
    uint32_t want = static_cast<uint32_t>(std::min<size_t>({size, static_cast<size_t>(avail), 1 << 20}));
    int n = ssh_channel_read_timeout(channel, out, want, 0, 0);
    if (n == SSH_ERROR) return fail(libsshError(SSHStep::Transfer, session, ""));
    if (n > 0) return static_cast<size_t>(n);
  }
}

Result<void> writeAll(ssh_channel channel, ssh_session session, const Context& ctx,
                      std::string_view data) {
  while (!data.empty()) {
    if (ctx.cancelled()) return fail(canceled());
    // Sending in 64 KiB pieces lets a cancellation be seen between them. When each write is taken
    // whole, 150000 bytes go out as 65536, 65536 and 18928.
    uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(data.size(), 64 * 1024));
    int n = ssh_channel_write(channel, data.data(), chunk);
    if (n == SSH_ERROR) return fail(libsshError(SSHStep::Transfer, session, ""));
    // Advances by what libssh accepted, so a short write resumes at the first unsent byte.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// One SCP reply: 0 is success; 1 (warning) and 2 (error) are followed by a message line.
Result<void> readScpAck(ssh_channel channel, ssh_session session, const Context& ctx) {
  // Read one byte at a time, so nothing beyond the reply is consumed; there is no buffer to keep
  // surplus bytes for the next reader.
  char code = 0;
  auto n = BREVIK_TRY(readSome(channel, session, ctx, &code, 1));
  if (n == 0) return fail(Error("the remote scp ended without a reply", ErrorKind::Unavailable));
  if (code == 0) return {};
  std::string message;
  for (;;) {
    char c = 0;
    auto got = BREVIK_TRY(readSome(channel, session, ctx, &c, 1));
    // The message ends at the newline, at the end of the channel or after 4097 characters, which
    // bounds memory if the other side sends no newline.
    if (got == 0 || c == '\n' || message.size() > 4096) break;
    message.push_back(c);
  }
  // Any other first byte is not a status but probably plain text, such as a shell's error message,
  // so it is put back in front of the rest.
  if (code != 1 && code != 2) message = std::string(1, code) + message;
  return fail(Error(message, sshErrorKind(SSHStep::Transfer, message)));
}

Result<void> sendScpAck(ssh_channel channel, ssh_session session, const Context& ctx) {
  // The explicit length 1 is needed: built from "\0" alone, the view would be empty and nothing
  // would be sent.
  return writeAll(channel, session, ctx, std::string_view("\0", 1));
}

// ---- the download stream ----

class ScpDownloadStream final : public DownloadStream {
 public:
  // Takes over a channel on which startSource has already read the header and sent the go-ahead,
  // so the next bytes to arrive are the file's content.
  ScpDownloadStream(ChannelPtr channel, ssh_session session, Context ctx, uint64_t size)
      : channel_(std::move(channel)), session_(session), ctx_(std::move(ctx)), remaining_(size),
        size_(size) {}
  ~ScpDownloadStream() override { (void)Close(); }

  Result<uint64_t> Size() override { return size_; }

  Result<size_t> Read(std::span<char> buffer) override {
    if (!channel_) return fail(Error("read from a closed download stream", ErrorKind::Internal));
    // Returning 0 also means the node's closing status was good. A caller that stops after Size()
    // bytes without reading on to the 0 does not see a read error that scp reports only at the
    // end. For an empty file the first Read comes here.
    if (remaining_ == 0) {
      BREVIK_CHECK(finish());
      return 0;
    }
    // Limited to the bytes still owed, because scp's status byte follows the content directly:
    // with 100 bytes remaining and a 4096-byte buffer it asks for 100, so the status never ends up
    // in the file data.
    size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, buffer.size()));
    auto n = readSome(channel_.get(), session_, ctx_, buffer.data(), want);
    if (!n) return fail(n.error().wrap("SCP download failed"));
    // The channel ended while bytes were still owed. Returning 0 would make a truncated file look
    // complete.
    if (*n == 0)
      return fail(Error(fmt::format("SCP download failed: the connection ended after {} of {} bytes",
                                    size_ - remaining_, size_),
                        ErrorKind::Unavailable));
    remaining_ -= *n;
    return *n;
  }

  Result<void> Close() override {
    // The empty channel marks the stream as closed, so an explicit Close followed by the
    // destructor's is harmless. Closing before the end abandons the rest of the file.
    if (!channel_) return {};
    ssh_channel_send_eof(channel_.get());
    channel_.reset();
    return {};
  }

 private:
  // After the last byte the source sends its status; confirm it once.
  Result<void> finish() {
    // The status arrives only once, and Read may be called again after the end; a second wait
    // would find no reply.
    if (finished_) return {};
    finished_ = true;
    auto ack = readScpAck(channel_.get(), session_, ctx_);
    if (!ack) return fail(ack.error().wrap("SCP download failed"));
    return sendScpAck(channel_.get(), session_, ctx_);
  }

  ChannelPtr channel_;
  // Not owned. It is only passed along to fetch libssh's error text, yet the channel needs it
  // alive.
  ssh_session session_;
  // Kept by value because reads happen after ScpDownload has returned.
  Context ctx_;
  uint64_t remaining_;
  uint64_t size_;
  bool finished_ = false;
};

// ---- the connection ----

class LibsshConnection final : public SSHConnection {
 public:
  explicit LibsshConnection(SessionPtr session) : session_(std::move(session)) {}

  Result<CommandOutput> Run(const Context& ctx, const std::string& command,
                            Capture capture) override {
    auto channel = BREVIK_TRY_WRAP(openChannel(), "failed to create session");
    if (ssh_channel_request_exec(channel.get(), command.c_str()) != SSH_OK)
      return fail(libsshError(SSHStep::Command, session_.get(), "starting the command"));
    // No input is ever supplied, so a command that reads standard input sees its end instead of
    // waiting.
    ssh_channel_send_eof(channel.get());
    CommandOutput out;
    std::array<char, 16 * 1024> buf;
    // Zero on the first pass and after any data, so output is drained without pauses; 200 ms after
    // an idle pass, which also bounds how long a cancellation goes unseen while the command is
    // quiet.
    int waitMs = 0;
    for (;;) {
      if (ctx.cancelled()) return fail(canceled());
      // Standard output with a short wait (a stop request is seen between waits), then whatever
      // standard error libssh has already received.
      int n = ssh_channel_read_timeout(channel.get(), buf.data(), buf.size(), 0, waitMs);
      if (n == SSH_ERROR) return fail(libsshError(SSHStep::Command, session_.get(), ""));
      if (n > 0 && capture == Capture::Yes) out.stdoutText.append(buf.data(), n);
      int m = 0;
      size_t errBytes = 0;
      // Standard error must be drained even when it is dropped: both streams share the channel's
      // flow-control window, and unread data could fill it and stall the command.
      while ((m = ssh_channel_read_timeout(channel.get(), buf.data(), buf.size(), 1, 0)) > 0) {
        errBytes += static_cast<size_t>(m);
        if (capture == Capture::Yes) out.stderrText.append(buf.data(), m);
      }
      if (m == SSH_ERROR) return fail(libsshError(SSHStep::Command, session_.get(), ""));
      // Ends only after a pass that read nothing from either stream, so output still buffered when
      // the end is signalled is not lost.
      if (n == 0 && errBytes == 0 && ssh_channel_is_eof(channel.get())) break;
      waitMs = (n > 0 || errBytes > 0) ? 0 : 200;
    }
    int status = ssh_channel_get_exit_status(channel.get());
    // The end of output and the exit status are separate messages, so the status may not have
    // arrived yet.
    if (status < 0) {
      ssh_channel_close(channel.get());  // waits for a late exit-status message
      status = ssh_channel_get_exit_status(channel.get());
    }
    if (status < 0)
      return fail(Error("the command ended without an exit status (killed, or connection lost)",
                        ErrorKind::Unavailable));
    out.exitStatus = status;
    return out;
  }

  Result<std::unique_ptr<DownloadStream>> ScpDownload(const Context& ctx,
                                                      const std::string& quotedPath) override {
    auto opened = openChannel();
    if (!opened) return fail(opened.error().wrap("failed to create SCP client"));
    ChannelPtr channel = std::move(*opened);
    // Reading the header before building the stream makes a missing file or a directory fail here,
    // not at the first Read, and gives the stream its size.
    auto size = startSource(channel.get(), ctx, quotedPath);
    if (!size) return fail(size.error().wrap("SCP download failed"));
    // The channel moves into the stream, which releases it. On the earlier returns the local owner
    // does so.
    return std::unique_ptr<DownloadStream>(
        std::make_unique<ScpDownloadStream>(std::move(channel), session_.get(), ctx, *size));
  }

  Result<void> ScpUpload(const Context& ctx, std::string_view content,
                         const std::string& quotedPath, const std::string& fileName,
                         uint32_t mode) override {
    auto opened = openChannel();
    if (!opened) return fail(opened.error().wrap("failed to create SCP client"));
    ChannelPtr channel = std::move(*opened);
    ssh_channel ch = channel.get();
    ssh_session s = session_.get();
    std::string command = "scp -t " + quotedPath;
    if (ssh_channel_request_exec(ch, command.c_str()) != SSH_OK)
      return fail(libsshError(SSHStep::Transfer, s, "starting scp"));
    // The node replies three times: when scp is ready, after the header and after the content.
    // Each reply must be read before the next part is sent, or a refusal would be taken for the
    // answer to a later step.
    BREVIK_CHECK(readScpAck(ch, s, ctx));
    // Only the permission and special bits go out: mode 0100644 is masked to 0644, so 5 bytes for
    // a.txt give "C0644 5 a.txt". The size must equal the bytes sent next, since scp counts them
    // to find the end.
    std::string header = fmt::format("C{:04o} {} {}\n", mode & 07777, content.size(), fileName);
    BREVIK_CHECK(writeAll(ch, s, ctx, header));
    BREVIK_CHECK(readScpAck(ch, s, ctx));
    BREVIK_CHECK(writeAll(ch, s, ctx, content));
    // The zero byte after the content tells scp that the sender finished without an error. The
    // reply that follows reports whether the file could be written.
    BREVIK_CHECK(sendScpAck(ch, s, ctx));
    BREVIK_CHECK(readScpAck(ch, s, ctx));
    ssh_channel_send_eof(ch);
    return {};
  }

  Result<void> Close() override {
    session_.reset();
    return {};
  }

 private:
  Result<ChannelPtr> openChannel() {
    // Owned before it is opened, so a failed open releases it too. The errors carry no context
    // because each caller adds its own prefix.
    ChannelPtr channel(ssh_channel_new(session_.get()));
    if (!channel) return fail(libsshError(SSHStep::Channel, session_.get(), ""));
    if (ssh_channel_open_session(channel.get()) != SSH_OK)
      return fail(libsshError(SSHStep::Channel, session_.get(), ""));
    return channel;
  }

  // Asks the node's scp to send the file and reads its "C<mode> <size> <name>" header.
  Result<uint64_t> startSource(ssh_channel ch, const Context& ctx, const std::string& quotedPath) {
    ssh_session s = session_.get();
    std::string command = "scp -f " + quotedPath;
    if (ssh_channel_request_exec(ch, command.c_str()) != SSH_OK)
      return fail(libsshError(SSHStep::Transfer, s, "starting scp"));
    // scp -f waits for this go-ahead before sending its first line; without it both sides would
    // wait for each other.
    BREVIK_CHECK(sendScpAck(ch, s, ctx));
    // Repeats only after a "T" line; every other line either yields the size or fails.
    for (;;) {
      std::string line;
      for (;;) {
        char c = 0;
        auto n = BREVIK_TRY(readSome(ch, s, ctx, &c, 1));
        if (n == 0)
          return fail(Error(line.empty() ? "the remote scp ended without sending the file"
                                         : "the remote scp ended: " + line,
                            ErrorKind::Unavailable));
        if (c == '\n') break;
        // Bounds memory when the remote side sends something other than a header. The test comes
        // before the append, so a line can reach 4097 characters and the next one fails it.
        if (line.size() > 4096)
          return fail(Error("the remote scp sent an overlong header", ErrorKind::Io));
        line.push_back(c);
      }
      if (line.empty()) return fail(Error("empty SCP header", ErrorKind::Io));
      char kind = line[0];
      std::string_view rest(line);
      rest.remove_prefix(1);
      // scp reports its errors in place of a header: byte 1 or 2, then the message. The text picks
      // the kind, so "No such file" becomes NotFound.
      if (kind == '\x01' || kind == '\x02')
        return fail(Error(std::string(rest), sshErrorKind(SSHStep::Transfer, rest)));
      if (kind == 'T') {  // times of the file: acknowledged and ignored
        BREVIK_CHECK(sendScpAck(ch, s, ctx));
        continue;
      }
      if (kind == 'D') return fail(Error("the path is a directory", ErrorKind::Invalid));
      if (kind != 'C') return fail(Error("unexpected SCP header: " + line, ErrorKind::Io));
      // "C0644 12345 name"
      auto space = rest.find(' ');
      if (space == std::string_view::npos) return fail(Error("bad SCP header", ErrorKind::Io));
      // For "C0644 12345 name" the rest is "0644 12345 name", the space is at index 4 and this
      // view is "12345 name"; from_chars stops at the next space with 12345.
      std::string_view sizeText = rest.substr(space + 1);
      uint64_t size = 0;
      auto [end, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size);
      // Rejects a missing number, one too large for 64 bits and one not followed by a space.
      // Reading *end is valid even when the digits end the line, as in "C0644 12": it is then the
      // string's terminating zero, which is refused.
      if (ec != std::errc() || end == sizeText.data() || *end != ' ')
        return fail(Error("bad size in SCP header", ErrorKind::Io));
      // This reply makes scp start sending the content, so it comes last, once the header has been
      // accepted.
      BREVIK_CHECK(sendScpAck(ch, s, ctx));
      return size;
    }
  }

  SessionPtr session_;
};

// AES-GCM first: the processor's AES instructions decrypt node downloads several times faster
// than libssh's own ChaCha20, and bundles move gigabytes. The others stay for older nodes.
constexpr const char* kCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,"
    "aes256-ctr";

Result<SessionPtr> connectSession(const SSHConfig& config) {
  // Must come before any other libssh call: the forwarders in ssh_loader.cpp go through null
  // pointers until it succeeds.
  BREVIK_CHECK(loadLibssh());
  SessionPtr session(ssh_new());
  if (!session) return fail(Error("cannot create an SSH session", ErrorKind::Internal));
  ssh_session s = session.get();
  const auto& auth = config.node.auth;
  int port = auth.Port;
  // The timeout is split into whole seconds and a remainder in microseconds: 1500 ms becomes 1 and
  // 500000. libssh reads option values through untyped pointers, so the variable types here must
  // stay the ones each option expects.
  long seconds = static_cast<long>(config.connectTimeout.count() / 1000);
  long micros = static_cast<long>(config.connectTimeout.count() % 1000) * 1000;
  bool processConfig = false;  // the operator's ~/.ssh/config must not redirect node connections
  // Both known-hosts options name the same file, so entries in the system-wide file can neither
  // accept nor refuse a node. Everything here has to be set before ssh_connect, which uses it.
  if (ssh_options_set(s, SSH_OPTIONS_HOST, config.node.host.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, auth.Username.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &seconds) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &micros) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &processConfig) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, config.knownHostsPath.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, config.knownHostsPath.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers) != SSH_OK)
    return fail(libsshError(SSHStep::Connect, s, "setting SSH options"));
  if (ssh_connect(s) != SSH_OK) return fail(libsshError(SSHStep::Connect, s, hostLabel(config)));
  // Must stay ahead of the login: a password login hands the password to whichever host answered,
  // so its key has to be accepted first.
  BREVIK_CHECK(verifyHostKey(s, config));
  BREVIK_CHECK(login(s, config));
  return session;
}

}  // namespace

Result<std::unique_ptr<SSHConnection>> dialSSH(const SSHConfig& config) {
  auto session = connectSession(config);
  if (!session) return fail(session.error().wrap("failed to dial SSH"));
  // The connection takes over the session and disconnects it on Close or destruction.
  return std::unique_ptr<SSHConnection>(std::make_unique<LibsshConnection>(std::move(*session)));
}

Result<void> checkPrivateKey(const std::string& privateKey) {
  // Needed here as well, because a key can be checked before any connection has loaded the
  // library.
  BREVIK_CHECK(loadLibssh());
  ssh_key raw = nullptr;
  if (ssh_pki_import_privkey_base64(privateKey.c_str(), nullptr, nullptr, nullptr, &raw) != SSH_OK)
    return fail(Error("not a private key in a known format, or protected by a passphrase",
                      ErrorKind::Invalid));
  // Takes ownership only to free the key. Nothing is kept, and login parses the text again for
  // each connection.
  KeyPtr key(raw);
  return {};
}

}  // namespace brevik::bundle
