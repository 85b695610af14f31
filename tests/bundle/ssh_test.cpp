// The SSH communicators: command texts and error kinds from tables; logins, transfers, commands
// and host keys against real sshd nodes on loopback (node_sandbox.hpp); the Windows command
// texts through a substituted dial step.
#include "bundle/node/ssh/ssh.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "node_sandbox.hpp"

namespace brevik::bundle {
namespace {

using sandbox::NodeSandbox;
using ::testing::HasSubstr;
using ::testing::Not;

// ---------------------------------------------------------------------------------------------
// Pure rules

TEST(SSHCommandText, LinuxQuotesEveryArgumentAndTheWorkingDirectory) {
  struct Case {
    const char* label;
    std::string program;
    std::vector<std::string> args;
    std::string dir;
    std::string want;
  };
  const Case cases[] = {
      {"program alone", "uptime", {}, "", "uptime"},
      {"quote inside", "echo", {"it's"}, "", "echo 'it'\"'\"'s'"},
      {"shell text stays inert", "echo", {"$(id)", "a b;c"}, "", "echo '$(id)' 'a b;c'"},
      {"working directory", "bash", {"x.sh"}, "/tmp/my dir", "cd '/tmp/my dir' && bash 'x.sh'"},
      {"empty argument", "printf", {""}, "", "printf ''"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(buildLinuxCommand(c.program, c.args, c.dir), c.want) << c.label;
}

TEST(SSHCommandText, WindowsDoublesBackslashesThenQuotes) {
  EXPECT_EQ(escapeWindowsPathForPowerShell("C:\\Temp\\it's"), "C:\\\\Temp\\\\it''s");
  EXPECT_EQ(buildWindowsCommand("powershell -File", {"C:\\a b\\x.ps1", "-Hours", "4"}),
            "powershell -File 'C:\\\\a b\\\\x.ps1' '-Hours' '4'");
  EXPECT_EQ(buildWindowsCommand("hostname", {}), "hostname");
}

TEST(SSHErrorKind, FromStepAndLibsshText) {
  struct Case {
    SSHStep step;
    const char* text;
    ErrorKind want;
  };
  const Case cases[] = {
      {SSHStep::Connect, "Timeout connecting to 10.0.0.1", ErrorKind::Timeout},
      {SSHStep::Connect, "Connection refused", ErrorKind::Unavailable},
      {SSHStep::Connect, "Failed to connect: No route to host", ErrorKind::Unavailable},
      {SSHStep::Command, "Socket error: disconnected", ErrorKind::Unavailable},
      {SSHStep::Auth, "Access denied for 'password'", ErrorKind::Unauthorized},
      {SSHStep::HostKey, "key mismatch", ErrorKind::Denied},
      {SSHStep::Transfer, "scp: /x: No such file or directory", ErrorKind::NotFound},
      {SSHStep::Transfer, "scp: /root/x: Permission denied", ErrorKind::Forbidden},
      {SSHStep::Channel, "something else", ErrorKind::Io},
  };
  for (const auto& c : cases) EXPECT_EQ(sshErrorKind(c.step, c.text), c.want) << c.text;
}

TEST(SSHSettings, MissingCredentialsAreRefusedBeforeDialing) {
  int dials = 0;
  SSHOptions options{.knownHostsPath = "/nonexistent/known_hosts", .getClientFunc = [&]() {
                       ++dials;
                       return Result<std::unique_ptr<SSHConnection>>(fail("unused"));
                     }};
  auto noHost = LinuxSSHCommunicator::New({.auth = {.Password = "pw"}}, options);
  ASSERT_FALSE(noHost);
  EXPECT_EQ(noHost.error().message(), "SSH host is required");
  auto noPassword = LinuxSSHCommunicator::New({.host = "127.0.0.2"}, options);
  ASSERT_FALSE(noPassword);
  EXPECT_EQ(noPassword.error().message(), "SSH password is required for Linux node");
  auto noKey = WindowsSSHCommunicator::New({.host = "127.0.0.2"}, options);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().message(), "SSH private key is required for Windows node");
  std::string badKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nnot-a-key-s3cr3t\n";
  auto unparsable = WindowsSSHCommunicator::New(
      {.host = "127.0.0.2", .vmHostName = "win-1", .vmId = "vm-9", .auth = {.PrivateKey = badKey}},
      options);
  ASSERT_FALSE(unparsable);
  EXPECT_THAT(unparsable.error().message(),
              HasSubstr("failed to parse SSH private key for win-1 (vmId: vm-9): "));
  EXPECT_THAT(unparsable.error().message(), Not(HasSubstr("s3cr3t")));
  EXPECT_EQ(dials, 0);
}

// ---------------------------------------------------------------------------------------------
// Through a substituted dial step

// Records every command text; answers with the statuses it is given, then 0.
struct Recorder {
  std::vector<std::string> commands;
  std::vector<std::string> uploads;    // "<quoted path>|<name>|<mode>|<content>"
  std::vector<std::string> downloads;  // quoted paths
  std::vector<int> statuses;
  bool dropConnection = false;
};

class FakeConnection final : public SSHConnection {
 public:
  explicit FakeConnection(Recorder& r) : r_(r) {}
  Result<CommandOutput> Run(const Context&, const std::string& command, Capture) override {
    if (r_.dropConnection) return fail(Error("Socket error: disconnected", ErrorKind::Unavailable));
    r_.commands.push_back(command);
    int status = 0;
    if (!r_.statuses.empty()) {
      status = r_.statuses.front();
      r_.statuses.erase(r_.statuses.begin());
    }
    return CommandOutput{.exitStatus = status};
  }
  Result<std::unique_ptr<DownloadStream>> ScpDownload(const Context&,
                                                      const std::string& quotedPath) override {
    r_.downloads.push_back(quotedPath);
    return fail(Error("SCP download failed: fake", ErrorKind::NotFound));
  }
  Result<void> ScpUpload(const Context&, std::string_view content, const std::string& quotedPath,
                         const std::string& fileName, uint32_t mode) override {
    r_.uploads.push_back(fmt::format("{}|{}|{:o}|{}", quotedPath, fileName, mode, content));
    return {};
  }
  Result<void> Close() override { return {}; }

 private:
  Recorder& r_;
};

SSHOptions fakeDial(Recorder& r) {
  return {.knownHostsPath = "/nonexistent/known_hosts", .getClientFunc = [&r]() {
            return Result<std::unique_ptr<SSHConnection>>(std::make_unique<FakeConnection>(r));
          }};
}

class WindowsCommandTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = NodeSandbox::generateKeyPair();
    if (!key) GTEST_SKIP() << "ssh-keygen is needed: " << key.error().message();
    auto comm = WindowsSSHCommunicator::New({.host = "127.0.0.2",
                                             .vmHostName = "win-1",
                                             .vmId = "vm-1",
                                             .auth = {.PrivateKey = key->privateKey}},
                                            fakeDial(r_));
    ASSERT_TRUE(comm) << comm.error().message();
    comm_ = std::move(*comm);
    ctx_ = Context::background();
  }
  Recorder r_;
  std::unique_ptr<WindowsSSHCommunicator> comm_;
  Context ctx_;
};

TEST_F(WindowsCommandTexts, ProbeCommandsRemovalAndExistence) {
  ASSERT_EQ(r_.commands.size(), 1u);
  EXPECT_EQ(r_.commands[0], "powershell -Command \"Write-Output 'connection_test'\"");
  EXPECT_EQ(comm_->GetProtocolName(), "ssh");

  r_.statuses = {0, 0, 1};
  ASSERT_EQ(*comm_->ExecuteCommand(ctx_, "powershell.exe -File",
                                   {"C:\\Temp\\it's.ps1", "-Hours", "2"}, "C:\\ignored"),
            0);
  ASSERT_EQ(*comm_->RemoveFiles(ctx_, {"C:\\Temp\\a.zip", "C:\\Temp\\o'b.zip"}), 0);
  auto exists = comm_->CheckFileExists(ctx_, "C:\\Temp\\x.zip");
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
  EXPECT_EQ(*comm_->RemoveFiles(ctx_, {}), 0);
  EXPECT_THAT(
      r_.commands,
      ::testing::ElementsAre(
          ::testing::_, "powershell.exe -File 'C:\\\\Temp\\\\it''s.ps1' '-Hours' '2'",
          "powershell -Command \"Remove-Item -Path 'C:\\\\Temp\\\\a.zip','C:\\\\Temp\\\\o''b.zip' "
          "-Force -ErrorAction SilentlyContinue\"",
          "powershell -Command \"if (Test-Path 'C:\\\\Temp\\\\x.zip') { exit 0 } else { exit 1 "
          "}\""));
}

TEST_F(WindowsCommandTexts, UploadMakesTheFolderAndSendsNoPermissions) {
  r_.commands.clear();
  ASSERT_TRUE(comm_->UploadFile(ctx_, "Get-Date", "C:\\Temp\\bundle\\run.ps1", 0755));
  EXPECT_THAT(r_.commands,
              ::testing::ElementsAre(
                  "powershell -Command \"if (-not (Test-Path 'C:\\\\Temp\\\\bundle')) { New-Item "
                  "-ItemType Directory -Path 'C:\\\\Temp\\\\bundle' -Force | Out-Null }\""));
  EXPECT_THAT(r_.uploads,
              ::testing::ElementsAre("\"C:\\Temp\\bundle\\run.ps1\"|run.ps1|644|Get-Date"));

  auto stream = comm_->DownloadFile(ctx_, "C:\\Temp\\out.zip");
  ASSERT_FALSE(stream);
  EXPECT_TRUE(stream.error().is(ErrorKind::NotFound));
  EXPECT_THAT(r_.downloads, ::testing::ElementsAre("\"C:\\Temp\\out.zip\""));
}

TEST(LinuxCommandTexts, UploadsChmodsAndDroppedConnections) {
  Recorder r;
  auto comm =
      LinuxSSHCommunicator::New({.host = "127.0.0.2", .auth = {.Password = "pw"}}, fakeDial(r));
  ASSERT_TRUE(comm) << comm.error().message();
  Context ctx = Context::background();
  r.commands.clear();
  // A bare file name makes no folder; a permission change follows the copy.
  ASSERT_TRUE((*comm)->UploadFile(ctx, "x", "notes.txt", 0600));
  ASSERT_TRUE((*comm)->UploadFile(ctx, "y", "/tmp/it's here/run.sh", 0755));
  EXPECT_THAT(r.commands,
              ::testing::ElementsAre("chmod 600 'notes.txt'", "mkdir -p '/tmp/it'\"'\"'s here'",
                                     "chmod 755 '/tmp/it'\"'\"'s here/run.sh'"));
  EXPECT_THAT(r.uploads, ::testing::ElementsAre("'notes.txt'|notes.txt|600|x",
                                                "'/tmp/it'\"'\"'s here/run.sh'|run.sh|755|y"));

  r.dropConnection = true;
  auto status = (*comm)->ExecuteCommand(ctx, "true", {}, "");
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(ErrorKind::Unavailable));
}

// ---------------------------------------------------------------------------------------------
// Against real sshd nodes

constexpr const char* kPassword = "node-Pa55-w0rd!";

// A known-hosts file that lives only as long as the test process: an anonymous memory file
// reached through /proc/self/fd, so nothing is left behind however the test ends.
class KnownHostsFile {
 public:
  KnownHostsFile() : fd_(::memfd_create("known_hosts", MFD_CLOEXEC)) {}
  ~KnownHostsFile() { ::close(fd_); }
  std::string knownHosts() const { return "/proc/self/fd/" + std::to_string(fd_); }
  std::string read() const {
    std::ifstream in(knownHosts());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_;
};

class SSHNode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (NodeSandbox::unavailable()) return;
    auto started = NodeSandbox::start({.password = kPassword});
    if (started)
      node_ = std::move(*started);
    else
      startError_ = started.error().message();
  }
  static void TearDownTestSuite() { node_.reset(); }
  void SetUp() override {
    if (auto why = NodeSandbox::unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(node_) << startError_;
  }

  Result<std::unique_ptr<LinuxSSHCommunicator>> connect(std::string password = kPassword) {
    return LinuxSSHCommunicator::New({.host = node_->address(),
                                      .vmHostName = "node-1",
                                      .vmId = "vm-1",
                                      .auth = {.Password = std::move(password)}},
                                     {.knownHostsPath = scratch_.knownHosts()});
  }

  static std::string fileMode(const std::string& hostPath) {
    struct stat st {};
    ::stat(hostPath.c_str(), &st);
    return fmt::format("{:o}", st.st_mode & 07777);
  }

  static inline std::unique_ptr<NodeSandbox> node_;
  static inline std::string startError_;
  KnownHostsFile scratch_;
  Context ctx_ = Context::background();
};

TEST_F(SSHNode, PasswordLoginRecordsTheNewHostKey) {
  auto comm = connect();
  ASSERT_TRUE(comm) << comm.error().message();
  auto print = node_->hostKeyFingerprint();
  ASSERT_TRUE(print) << print.error().message();
  std::string known = scratch_.read();
  EXPECT_THAT(known, HasSubstr(node_->address() + " ssh-ed25519 "));
  // A second connection finds the key recorded and adds nothing.
  ASSERT_TRUE(connect());
  EXPECT_EQ(scratch_.read(), known);
}

TEST_F(SSHNode, UploadMakesFoldersAndSetsPermissionBits) {
  auto comm = connect();
  ASSERT_TRUE(comm) << comm.error().message();
  std::string path = "/tmp/bundle/it's a dir/collect.sh";
  ASSERT_TRUE((*comm)->UploadFile(ctx_, "#!/bin/sh\necho hi\n", path, 0750));
  std::string host = node_->hostPath(path);
  std::ifstream in(host);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(fileMode(host), "750");
  // Replacing an existing file takes the new content and bits.
  ASSERT_TRUE((*comm)->UploadFile(ctx_, "short", path, 0600));
  EXPECT_EQ(fileMode(host), "600");
  EXPECT_EQ(std::filesystem::file_size(host), 5u);
  // A bare name lands in the login folder, with 0644 when no bits are given.
  ASSERT_TRUE((*comm)->UploadFile(ctx_, "plain", "plain.txt", 0));
  EXPECT_EQ(fileMode(node_->hostPath("/home/orvane-system-user/plain.txt")), "644");
  // A folder the user may not create is an error naming it.
  auto denied = (*comm)->UploadFile(ctx_, "x", "/root-only/x.txt", 0644);
  ASSERT_FALSE(denied);
  EXPECT_THAT(denied.error().message(), HasSubstr("failed to create directory /root-only"));
}

TEST_F(SSHNode, DownloadReportsTheSizeFirstAndStreamsTheExactBytes) {
  auto comm = connect();
  ASSERT_TRUE(comm) << comm.error().message();
  std::mt19937 rng(7);
  std::string big(5 * 1024 * 1024 + 12345, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  struct Case {
    const char* label;
    std::string path;
    std::string content;
  };
  const Case cases[] = {
      {"multi-MiB binary", "/tmp/out/node bundle.tar.gz", big},
      {"empty", "/tmp/out/empty.log", ""},
      {"quote in the name", "/tmp/out/it's.log", "line\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(node_->writeFile(c.path, c.content, 0644)) << c.label;
    auto stream = (*comm)->DownloadFile(ctx_, c.path);
    ASSERT_TRUE(stream) << c.label << ": " << stream.error().message();
    auto size = (*stream)->Size();
    ASSERT_TRUE(size) << c.label;
    EXPECT_EQ(*size, c.content.size()) << c.label;
    std::string got;
    std::array<char, 32 * 1024> buf;
    for (;;) {
      auto n = (*stream)->Read(buf);
      ASSERT_TRUE(n) << c.label << ": " << n.error().message();
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    EXPECT_TRUE(got == c.content) << c.label << ": " << got.size() << " bytes";
    EXPECT_TRUE((*stream)->Close()) << c.label;
  }
  auto missing = (*comm)->DownloadFile(ctx_, "/tmp/out/missing.tar.gz");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound)) << missing.error().message();
  EXPECT_THAT(missing.error().message(), HasSubstr("SCP download failed"));

  // A stream closed half way releases its connection; the next operation works.
  auto partial = (*comm)->DownloadFile(ctx_, cases[0].path);
  ASSERT_TRUE(partial);
  std::array<char, 1024> small;
  ASSERT_TRUE((*partial)->Read(small));
  EXPECT_TRUE((*partial)->Close());
  EXPECT_EQ(*(*comm)->ExecuteCommand(ctx_, "true", {}, ""), 0);
}

TEST_F(SSHNode, CommandsReturnStatusAndOutput) {
  auto comm = connect();
  ASSERT_TRUE(comm) << comm.error().message();
  EXPECT_EQ(*(*comm)->ExecuteCommand(ctx_, "bash", {"-c", "exit 3"}, ""), 3);
  auto out = (*comm)->ExecuteCommandWithOutput(
      ctx_, "bash", {"-c", "pwd; echo \"$1\"; echo err >&2; exit 4", "_", "$(id) it's"}, "/tmp");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->stdoutText, "/tmp\n$(id) it's\n");
  EXPECT_EQ(out->stderrText, "err\n");
  EXPECT_EQ(out->exitStatus, 4);
  // Large output on both streams at once is read whole.
  auto big = (*comm)->ExecuteCommandWithOutput(
      ctx_, "bash",
      {"-c",
       "head -c 3000000 /dev/zero | tr '\\0' o & head -c 2000000 /dev/zero | tr '\\0' e >&2; wait"},
      "");
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->stdoutText, std::string(3000000, 'o'));
  EXPECT_EQ(big->stderrText, std::string(2000000, 'e'));
}

TEST_F(SSHNode, RemoveFilesAndCheckFileExists) {
  auto comm = connect();
  ASSERT_TRUE(comm) << comm.error().message();
  ASSERT_TRUE(node_->writeFile("/tmp/rm/a b.txt", "a", 0644));
  ASSERT_TRUE(node_->writeFile("/tmp/rm/c.txt", "c", 0644));
  EXPECT_EQ(*(*comm)->CheckFileExists(ctx_, "/tmp/rm/a b.txt"), true);
  EXPECT_EQ(*(*comm)->CheckFileExists(ctx_, "/tmp/rm"), false);  // a folder is not a file
  EXPECT_EQ(*(*comm)->RemoveFiles(ctx_, {"/tmp/rm/a b.txt", "/tmp/rm/c.txt", "/tmp/rm/none"}), 0);
  EXPECT_FALSE(std::filesystem::exists(node_->hostPath("/tmp/rm/a b.txt")));
  EXPECT_FALSE(std::filesystem::exists(node_->hostPath("/tmp/rm/c.txt")));
  EXPECT_EQ(*(*comm)->CheckFileExists(ctx_, "/tmp/rm/c.txt"), false);
  EXPECT_EQ(*(*comm)->RemoveFiles(ctx_, {}), 0);
}

TEST_F(SSHNode, WrongPasswordIsAClearErrorWithoutThePassword) {
  const std::string wrong = "Wr0ng-pa55-XYZ";
  auto comm = connect(wrong);
  ASSERT_FALSE(comm);
  const std::string message = comm.error().message();
  EXPECT_TRUE(comm.error().is(ErrorKind::Unauthorized)) << message;
  EXPECT_THAT(message, HasSubstr("failed to establish SSH connection"));
  EXPECT_THAT(message, HasSubstr("password login as orvane-system-user was refused"));
  EXPECT_THAT(message, Not(HasSubstr(wrong)));
  EXPECT_THAT(message, Not(HasSubstr(kPassword)));
}

TEST_F(SSHNode, PublicKeyLogin) {
  auto key = NodeSandbox::generateKeyPair();
  ASSERT_TRUE(key) << key.error().message();
  ASSERT_TRUE(node_->authorizeKey(key->publicKey));
  // The Windows settings log in by key; the Linux node runs the command.
  auto config =
      setupSSHConnection({.host = node_->address(), .auth = {.PrivateKey = key->privateKey}},
                         NodeOS::Windows, {.knownHostsPath = scratch_.knownHosts()});
  ASSERT_TRUE(config) << config.error().message();
  auto connection = dialSSH(*config);
  ASSERT_TRUE(connection) << connection.error().message();
  auto out = (*connection)->Run(ctx_, "id -un", SSHConnection::Capture::Yes);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->stdoutText, "orvane-system-user\n");
  EXPECT_TRUE((*connection)->Close());

  auto other = NodeSandbox::generateKeyPair();
  ASSERT_TRUE(other);
  auto refused =
      setupSSHConnection({.host = node_->address(), .auth = {.PrivateKey = other->privateKey}},
                         NodeOS::Windows, {.knownHostsPath = scratch_.knownHosts()});
  ASSERT_TRUE(refused);
  auto denied = dialSSH(*refused);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().is(ErrorKind::Unauthorized)) << denied.error().message();
}

// ---- nodes that do not answer, and nodes whose key changed ----

class SSHNodeLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NodeSandbox::unavailable()) GTEST_SKIP() << *why;
  }
  KnownHostsFile scratch_;
};

TEST_F(SSHNodeLifecycle, StoppedSshdIsRefusedQuickly) {
  auto node = NodeSandbox::start({.password = kPassword});
  ASSERT_TRUE(node) << node.error().message();
  (*node)->stopSshd();
  auto started = std::chrono::steady_clock::now();
  auto comm =
      LinuxSSHCommunicator::New({.host = (*node)->address(), .auth = {.Password = kPassword}},
                                {.knownHostsPath = scratch_.knownHosts()});
  ASSERT_FALSE(comm);
  EXPECT_TRUE(comm.error().is(ErrorKind::Unavailable)) << comm.error().message();
  EXPECT_THAT(comm.error().message(),
              HasSubstr("failed to establish SSH connection: SSH connection test failed: failed "
                        "to dial SSH: " +
                        (*node)->address() + ":22"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(SSHNodeLifecycle, ChangedHostKeyIsRefusedNamingBothFingerprints) {
  std::string address;
  std::string firstPrint;
  {
    auto first = NodeSandbox::start({.password = kPassword});
    ASSERT_TRUE(first) << first.error().message();
    address = (*first)->address();
    auto print = (*first)->hostKeyFingerprint();
    ASSERT_TRUE(print) << print.error().message();
    firstPrint = *print;
    ASSERT_TRUE(LinuxSSHCommunicator::New({.host = address, .auth = {.Password = kPassword}},
                                          {.knownHostsPath = scratch_.knownHosts()}));
  }
  // The same address again, with a host key made for this run.
  auto second = NodeSandbox::start({.address = address, .password = kPassword});
  ASSERT_TRUE(second) << second.error().message();
  auto print = (*second)->hostKeyFingerprint();
  ASSERT_TRUE(print) << print.error().message();
  const std::string secondPrint = *print;
  ASSERT_NE(firstPrint, secondPrint);
  std::string before = scratch_.read();
  auto comm = LinuxSSHCommunicator::New(
      {.host = address, .vmHostName = "node-2", .auth = {.Password = kPassword}},
      {.knownHostsPath = scratch_.knownHosts()});
  ASSERT_FALSE(comm);
  const std::string message = comm.error().message();
  EXPECT_TRUE(comm.error().is(ErrorKind::Denied)) << message;
  EXPECT_THAT(message, HasSubstr("host key of " + address + ":22 (node-2) does not match"));
  EXPECT_THAT(message, HasSubstr("recorded " + firstPrint));
  EXPECT_THAT(message, HasSubstr("presented " + secondPrint));
  EXPECT_EQ(scratch_.read(), before);  // the recorded key stays
}

// A listener that accepts and never speaks: the connection hangs until the timeout.
TEST(SSHConnectTimeout, IsBounded) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  KnownHostsFile scratch;
  auto started = std::chrono::steady_clock::now();
  auto comm = LinuxSSHCommunicator::New(
      {.host = "127.0.0.1", .auth = {.Port = ntohs(sa.sin_port), .Password = kPassword}},
      {.knownHostsPath = scratch.knownHosts(), .connectTimeout = std::chrono::milliseconds(1500)});
  auto elapsed = std::chrono::steady_clock::now() - started;
  ::close(fd);
  ASSERT_FALSE(comm);
  EXPECT_TRUE(comm.error().is(ErrorKind::Timeout)) << comm.error().message();
  EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

}  // namespace
}  // namespace brevik::bundle
