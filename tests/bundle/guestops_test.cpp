// The guest-operations communicators and their machinery against the in-memory management
// server (fake_mgmt.hpp): retries of transient faults, argument quoting, uploads through a
// temporary file, streamed downloads that know their size, process polling, the Windows
// PowerShell texts and the error hints.
#include "bundle/node/guestops/guestops.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_mgmt.hpp"

namespace brevik::bundle {
namespace {

using testing::Content;
using ::testing::ElementsAre;
using testing::FakeMgmtApi;
using ::testing::HasSubstr;
using testing::shellWords;
using ::testing::StartsWith;

// Counts the waits instead of sleeping.
struct CountingSleeper {
  // One entry per wait, in order. Tests compare the count with the number of calls: n attempts
  // mean n - 1 waits.
  std::vector<std::chrono::milliseconds> waits;
  // The returned function keeps a pointer to this object, so the sleeper must outlive each client
  // that uses it. It answers true, meaning the wait ran its full time, and never reports a stop
  // itself.
  Sleeper fn() {
    return [this](const Context&, std::chrono::milliseconds d) {
      waits.push_back(d);
      return true;
    };
  }
};

class GuestOpsTest : public ::testing::Test {
 protected:
  // The login is recorded by the server as a call, so tests that compare the full call list find
  // it first. The retry test calls this again by hand to get a fresh server in the middle of a
  // test.
  void SetUp() override {
    api_ = std::make_shared<FakeMgmtApi>();
    ASSERT_TRUE(api_->login(FakeMgmtApi::operatorUser, FakeMgmtApi::operatorPassword));
    api_->addVm("vm-1");
    api_->requireGuestAuth(auth_);
  }
  // Each call builds a new client on the same server and the same sleeper, so files, call counts
  // and waits add up over a whole test, whichever client caused them.
  std::unique_ptr<VMGuestOpsClientHelper> client() {
    auto c = GuestOpsClient(api_, "vm-1", auth_, sleeper_.fn());
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }
  std::unique_ptr<LinuxGuestOpsCommunicator> linuxComm() {
    return NewLinuxGuestOpsCommunicator(client(), "node-1", "vm-1");
  }
  // With the default lookup no variable is set, so the result does not depend on the environment
  // of the machine that runs the tests.
  std::unique_ptr<WindowsGuestOpsCommunicator> windowsComm(EnvLookup env = noEnv()) {
    return NewWindowsGuestOpsCommunicator(client(), "win-1", "vm-1", std::move(env));
  }
  static EnvLookup noEnv() {
    return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  }
  // A read of 0 bytes is the end of the stream. A failed read marks the test as failed and returns
  // what came before it, so the loop ends in both cases.
  std::string readAll(DownloadStream& stream) {
    std::string out;
    std::vector<char> buf(4096);
    for (;;) {
      auto n = stream.Read(buf);
      EXPECT_TRUE(n) << n.error().message();
      if (!n || *n == 0) return out;
      out.append(buf.data(), *n);
    }
  }

  std::shared_ptr<FakeMgmtApi> api_;
  // The same login is registered with the server in SetUp and handed to the clients. A test that
  // wants a login failure has to script it.
  mgmt::GuestAuth auth_{"orvane-system-user", "n0de-Passw0rd"};
  CountingSleeper sleeper_;
  Context ctx_ = Context::background();
};

// ---------------------------------------------------------------------------------------------
// Retries

TEST_F(GuestOpsTest, TransientFaultsAreRetriedUpToTenCallsOthersNot) {
  struct Case {
    const char* label;
    std::string type;  // "" for a transport error (no fault type)
    // When more failures are queued than attempts are made, the rest stay queued in the server.
    int scripted;      // failures queued for the call
    bool succeeds;
    // Total calls including the first. Nine busy answers are used up by calls 1 to 9 and call 10
    // succeeds; with eleven, call 10 is the last one allowed and fails too.
    size_t calls;
  };
  const Case cases[] = {
      {"nine busy answers", std::string(mgmt::kFaultTaskInProgress), 9, true, 10},
      {"eleven busy answers", std::string(mgmt::kFaultTaskInProgress), 11, false, 10},
      {"invalid state", std::string(mgmt::kFaultInvalidState), 2, true, 3},
      {"host communication", std::string(mgmt::kFaultHostCommunication), 1, true, 2},
      {"transport error", "", 2, false, 1},
      {"not found", std::string(mgmt::kFaultNotFound), 2, false, 1},
      {"agent unavailable", std::string(mgmt::kFaultGuestAgentUnavailable), 2, false, 1},
  };
  for (const auto& c : cases) {
    // A new server for each case drops the call counts and any failures left in the queue, such as
    // the eleventh busy answer. The waits live in the fixture, not in the server, so they are
    // cleared separately.
    SetUp();
    sleeper_.waits.clear();
    api_->putFile("vm-1", "/a", Content::literal("x"));
    // The failures are numbered so that the text of the final error shows which attempt it came
    // from.
    for (int i = 1; i <= c.scripted; ++i) {
      std::string text = "failure " + std::to_string(i);
      api_->failNext("moveFile", c.type.empty() ? Error("connection reset: " + text)
                                                : mgmt::faultError(c.type, text));
    }
    GuestOperationsManagerWithRetry manager(api_, VMReference{.value = "vm-1"},
                                            kGuestOpsMaxAttempts, sleeper_.fn());
    auto fm = manager.FileManager(ctx_);
    ASSERT_TRUE(fm);
    EXPECT_EQ(fm->MaxAttempts, 10);
    auto moved = fm->MoveFile(ctx_, auth_, "/a", "/b", true);
    EXPECT_EQ(api_->count("moveFile"), c.calls) << c.label;
    // Waits lie only between attempts: ten failing calls give nine waits, and a fault that is not
    // retried gives none.
    EXPECT_EQ(sleeper_.waits.size(), c.calls - 1) << c.label;
    for (auto w : sleeper_.waits) EXPECT_EQ(w, std::chrono::seconds(1)) << c.label;
    if (c.succeeds) {
      EXPECT_TRUE(moved) << c.label << ": " << moved.error().message();
      EXPECT_TRUE(api_->file("vm-1", "/b")) << c.label;
      continue;
    }
    ASSERT_FALSE(moved) << c.label;
    // The number at the end proves that the last attempt's error comes back: "failure 10" after
    // eleven queued busy answers, "failure 1" for a transport error that is not retried.
    EXPECT_EQ(moved.error().message(),
              (c.type.empty() ? "connection reset: failure " : "ServerFaultCode: failure ") +
                  std::to_string(c.calls))
        << c.label << ": the last error is returned unchanged";
    EXPECT_EQ(mgmt::faultType(moved.error()), c.type) << c.label;
  }
}

// Each of the six calls has one busy answer queued, so each fails once and succeeds on its second
// attempt.
TEST_F(GuestOpsTest, EverySixGuestCallIsRetried) {
  for (const char* call :
       {"initiateFileTransferToGuest", "moveFile", "initiateFileTransferFromGuest", "startProgram",
        "listProcesses", "deleteFile"})
    api_->failNext(call, mgmt::faultError(mgmt::kFaultTaskInProgress, "busy"));
  auto c = client();
  ASSERT_TRUE(c->UploadFile(ctx_, "data", "/tmp/f", 0644, true));
  auto stream = c->DownloadFile(ctx_, "/tmp/f");
  ASSERT_TRUE(stream);
  EXPECT_EQ(readAll(**stream), "data");
  GuestCmdResult run = c->RunCmd(ctx_, "/bin/true", {}, "", {});
  EXPECT_FALSE(run.Err) << run.Err->message();
  EXPECT_EQ(run.Rc, 0);
  // The delete is made on the manager directly; the upload, download and run above cover the other
  // five calls.
  GuestOperationsManagerWithRetry manager(api_, VMReference{.value = "vm-1"}, kGuestOpsMaxAttempts,
                                          sleeper_.fn());
  ASSERT_TRUE(manager.FileManager(ctx_)->DeleteFile(ctx_, auth_, "/tmp/f"));
  // Two waits from the upload (initiate and move), one from the download, two from the run (start
  // and listing) and one from the delete.
  EXPECT_EQ(sleeper_.waits.size(), 6u);
  // Calls that are not retried pass a transient fault straight through.
  api_->failNext("resolveTransferUrl", mgmt::faultError(mgmt::kFaultTaskInProgress, "busy"));
  EXPECT_FALSE(c->UploadFile(ctx_, "data", "/tmp/g", 0644, true));
  EXPECT_EQ(sleeper_.waits.size(), 6u);
}

TEST_F(GuestOpsTest, AStoppedContextEndsRetriesAndPolls) {
  std::stop_source stop;
  const Context ctx = ctx_.withStopToken(stop.get_token());
  // The stop comes before the call, so the first attempt is still made and only the retry is given
  // up.
  stop.request_stop();
  api_->failNext("startProgram", mgmt::faultError(mgmt::kFaultTaskInProgress, "busy"), 3);
  GuestCmdResult run = client()->RunCmd(ctx, "/bin/true", {}, "", {});
  ASSERT_TRUE(run.Err);
  EXPECT_EQ(run.Rc, 255);
  EXPECT_EQ(api_->count("startProgram"), 1u);
  // The counting sleeper would have recorded a wait and answered true, so an empty list shows that
  // the stop was noticed before the sleeper was asked.
  EXPECT_TRUE(sleeper_.waits.empty());

  // The real wait wakes at once on the stop request, and waits its time without one.
  std::stop_source later;
  const Context waiting = ctx_.withStopToken(later.get_token());
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    later.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  // False means the wait was cut short. The stop comes after about 50 ms, and the 10 second bound
  // leaves a slow machine plenty of room while staying well below the full 30 seconds.
  EXPECT_FALSE(realSleeper()(waiting, std::chrono::seconds(30)));
  // The thread must be joined before it goes out of scope, or the program is terminated. The check
  // above is therefore an EXPECT, which does not leave the test early.
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(realSleeper()(ctx_, std::chrono::milliseconds(20)));
}

// ---------------------------------------------------------------------------------------------
// Programs

TEST(GuestOpsQuoting, EveryArgumentSingleQuotedAndFollowedByASpace) {
  // A single quote cannot be escaped inside single quotes, so the text closes them, adds the quote
  // in double quotes and opens them again: 'it' then "'" then 's'.
  EXPECT_EQ(quoteGuestArguments({"it's"}), "'it'\"'\"'s' ");
  // An empty argument must still appear as '' or the program would receive one argument fewer.
  // Dollar signs and parentheses stay literal inside single quotes.
  EXPECT_EQ(quoteGuestArguments({"a b", "$(id)", ""}), "'a b' '$(id)' '' ");
  EXPECT_EQ(quoteGuestArguments({}), "");
}

TEST_F(GuestOpsTest, RunCmdPassesTheSpecAndTheGuestSeesEachArgumentAsOneWord) {
  // Each argument holds something a shell would act on: a quote, a space and semicolon, and two
  // forms of command substitution.
  const std::vector<std::string> args{"it's", "a b;c", "$(reboot)", "`id`"};
  GuestCmdResult run = client()->RunCmd(ctx_, "/usr/bin/bash", args, "/tmp", {"A=b"});
  ASSERT_FALSE(run.Err) << run.Err->message();
  auto started = api_->started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].programPath, "/usr/bin/bash");
  EXPECT_EQ(started[0].workingDirectory, "/tmp");
  EXPECT_THAT(started[0].envVariables, ElementsAre("A=b"));
  // Splitting the sent text by shell rules must give back the original list, which checks the
  // quoting without fixing its exact form.
  EXPECT_EQ(shellWords(started[0].arguments), args);
  EXPECT_TRUE(run.Stdout.empty() && run.Stderr.empty());
}

TEST_F(GuestOpsTest, ProcessIsPolledEverySecondUntilItEnds) {
  api_->onStart = [](FakeMgmtApi&, const std::string&, const mgmt::ProgramSpec&) {
    // The process still runs in the first three listings and has ended in the fourth, hence four
    // listings with three waits between them.
    return FakeMgmtApi::Outcome{.exitCode = 7, .listingsUntilEnd = 3};
  };
  auto comm = linuxComm();
  auto status = comm->ExecuteCommand(ctx_, "/usr/bin/bash", {"x.sh"}, "/tmp");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 7) << "a non-zero exit is a status, not an error";
  EXPECT_EQ(api_->count("listProcesses"), 4u);
  EXPECT_EQ(sleeper_.waits, std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(1)));
}

TEST_F(GuestOpsTest, APidTheListingForgetsGives255AndTheToolsMessage) {
  api_->onStart = [](FakeMgmtApi&, const std::string&, const mgmt::ProgramSpec&) {
    return FakeMgmtApi::Outcome{.forgotten = true};
  };
  // The bare client returns the message as it is. The communicator below puts the VM name and id
  // in front of it. The pid rises by one because this is the second program started on the same
  // server.
  GuestCmdResult run = client()->RunCmd(ctx_, "/bin/true", {}, "", {});
  EXPECT_EQ(run.Rc, 255);
  ASSERT_TRUE(run.Err);
  EXPECT_EQ(run.Err->message(), "OrvaneTools doesn't know anything about pid 4711 we created");

  auto status = linuxComm()->ExecuteCommand(ctx_, "/bin/true", {}, "");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "guestOps [vm_name=\"node-1\" vm_id=\"vm-1\"]; OrvaneTools doesn't know anything "
            "about pid 4712 we created");

  // A start or listing that fails gives 255 and the failure.
  api_->failNext("startProgram", mgmt::faultError(mgmt::kFaultGuestAuth, "bad guest login"));
  run = client()->RunCmd(ctx_, "/bin/true", {}, "", {});
  EXPECT_EQ(run.Rc, 255);
  ASSERT_TRUE(run.Err);
  EXPECT_EQ(mgmt::faultType(*run.Err), mgmt::kFaultGuestAuth);
}

TEST_F(GuestOpsTest, LinuxRemoveAndExistenceChecksRunRmAndCat) {
  api_->putFile("vm-1", "/tmp/a b", Content::literal("1"));
  api_->putFile("vm-1", "/tmp/it's", Content::literal("2"));
  auto comm = linuxComm();
  EXPECT_EQ(comm->GetProtocolName(), "guestops");
  // The exit status of cat is the answer: zero means the file exists, anything else gives false
  // and not an error. The quote in the name also checks that paths are quoted.
  EXPECT_EQ(*comm->CheckFileExists(ctx_, "/tmp/it's"), true);
  EXPECT_EQ(*comm->CheckFileExists(ctx_, "/tmp/none"), false);
  auto removed = comm->RemoveFiles(ctx_, {"/tmp/a b", "/tmp/it's"});
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0);
  EXPECT_TRUE(api_->paths("vm-1").empty());
  auto started = api_->started();
  // Two checks and one removal: both files go to a single rm call, not one call each.
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0].programPath, "/usr/bin/cat");
  EXPECT_EQ(started[2].programPath, "/usr/bin/rm");
  EXPECT_EQ(started[2].arguments, "'/tmp/a b' '/tmp/it'\"'\"'s' ");
}

// An empty list must be caught before anything starts, since rm without an operand exits with an
// error. The result is the success status 0.
TEST_F(GuestOpsTest, RemovingNothingRunsNothingOnBothSystems) {
  auto lin = linuxComm();
  auto win = windowsComm();
  EXPECT_EQ(*lin->RemoveFiles(ctx_, {}), 0);
  EXPECT_EQ(*win->RemoveFiles(ctx_, {}), 0);
  EXPECT_EQ(api_->count("startProgram"), 0u);
}

TEST_F(GuestOpsTest, CommandsWithOutputAreNotAvailable) {
  std::vector<std::unique_ptr<NodeCommunicator>> comms;
  comms.push_back(linuxComm());
  comms.push_back(windowsComm());
  for (auto& comm : comms) {
    // The refusal is an error result, not an empty output, so a caller can tell it from a command
    // that printed nothing.
    auto out = comm->ExecuteCommandWithOutput(ctx_, "uname", {}, "");
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().message(), ::testing::EndsWith("; not implemented"));
    EXPECT_EQ(comm->GetProtocolName(), "guestops");
    EXPECT_TRUE(comm->Close());
  }
}

// ---------------------------------------------------------------------------------------------
// Windows texts

TEST(GuestOpsWindows, PowerShellArgumentText) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    std::string want;
  };
  // The directory is joined to the first argument only, and only there do slashes become
  // backslashes. "C:/dir//" loses its trailing slashes before the join, while a slash in a later
  // argument stays. Without arguments the text is empty even if a directory is given.
  const Case cases[] = {
      {{"selvo-get-os.ps1 -HoursAgo 12"},
       "C:\\Windows\\Temp\\",
       "C:\\Windows\\Temp\\selvo-get-os.ps1 -HoursAgo 12"},
      {{"cat C:/logs/a.txt"}, "", "cat C:\\logs\\a.txt"},
      {{"x.ps1", "-Path", "C:/keep/slash"}, "C:/dir//", "C:\\dir\\x.ps1 -Path C:/keep/slash"},
      {{"Get-Date"}, "", "Get-Date"},
      {{}, "C:\\Temp", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(buildPowerShellArguments(c.args, c.dir), c.want);
  // Inside a PowerShell single-quoted string a quote is written twice, and backslashes need no
  // escape.
  EXPECT_EQ(quotePowerShellLiteral("C:\\a\\it's"), "'C:\\a\\it''s'");
}

TEST_F(GuestOpsTest, WindowsCommandsRunThroughPowerShell) {
  auto comm = windowsComm([](const std::string& name) -> std::optional<std::string> {
    if (name == "POWERSHELL_LOCATION") return "D:\\pwsh\\pwsh.exe";
    return std::nullopt;
  });
  // The program name is dropped and the directory becomes part of the script path, which is why
  // the started program below has an empty working directory.
  ASSERT_TRUE(comm->ExecuteCommand(ctx_, "ignored.exe", {"script.ps1", "-A", "1"}, "C:\\Temp"));
  // Set only after the first command, so the two calls that follow exit with 1. The removal hands
  // that on as its status, while the existence check reads it as false.
  api_->onStart = [](FakeMgmtApi&, const std::string&, const mgmt::ProgramSpec&) {
    return FakeMgmtApi::Outcome{.exitCode = 1};
  };
  EXPECT_EQ(*comm->RemoveFiles(ctx_, {"C:\\a\\it's.txt", "C:\\b.txt"}), 1);
  EXPECT_EQ(*comm->CheckFileExists(ctx_, "C:\\x's\\y.out"), false);

  auto started = api_->started();
  ASSERT_EQ(started.size(), 3u);
  for (const auto& spec : started) {
    EXPECT_EQ(spec.programPath, "D:\\pwsh\\pwsh.exe");
    EXPECT_EQ(spec.workingDirectory, "");
    EXPECT_TRUE(spec.envVariables.empty());
  }
  EXPECT_EQ(started[0].arguments, "C:\\Temp\\script.ps1 -A 1");
  EXPECT_EQ(started[1].arguments,
            "Remove-Item -Path 'C:\\a\\it''s.txt','C:\\b.txt' -Force -ErrorAction "
            "SilentlyContinue");
  // Test-Path prints its answer and exits 0 either way: its answer becomes the exit status.
  EXPECT_EQ(started[2].arguments,
            "if (Test-Path -Path 'C:\\x''s\\y.out') { exit 0 } else { exit 1 }");

  EXPECT_EQ(GetPowerShellLocation(noEnv()),
            "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
}

// ---------------------------------------------------------------------------------------------
// Transfers

TEST_F(GuestOpsTest, UploadGoesThroughATemporaryFileMovedIntoPlace) {
  // An older file already sits at the target, so the final move has to be allowed to overwrite it.
  api_->putFile("vm-1", "/tmp/collect.sh", Content::literal("old"));
  ASSERT_TRUE(linuxComm()->UploadFile(ctx_, "#!/bin/sh\necho hi\n", "/tmp/collect.sh", 0755));
  // The target path is touched only by the last call, so a transfer that fails earlier leaves the
  // old file as it was. The exact list also catches any extra request.
  EXPECT_THAT(api_->calls(),
              ElementsAre("login administrator@corp.local",
                          "initiateFileTransferToGuest /tmp/collect.sh.tmp", "resolveTransferUrl",
                          "putTransfer", "moveFile /tmp/collect.sh.tmp /tmp/collect.sh"));
  auto file = api_->file("vm-1", "/tmp/collect.sh");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->content.text, "#!/bin/sh\necho hi\n");
  EXPECT_EQ(file->posixPermissions, 0755u);
  // The temporary file must be gone after the move.
  EXPECT_THAT(api_->paths("vm-1"), ElementsAre("/tmp/collect.sh"));

  // Windows files get plain attributes: the bits are ignored.
  ASSERT_TRUE(windowsComm()->UploadFile(ctx_, "Write-Output 1", "C:\\Temp\\a.ps1", 0755));
  file = api_->file("vm-1", "C:\\Temp\\a.ps1");
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->posixPermissions.has_value());
}

TEST_F(GuestOpsTest, AFailedUploadStepNamesTheStepAndTheVm) {
  api_->failNext("moveFile", mgmt::faultError(mgmt::kFaultNoPermission, "Permission denied"));
  auto up = linuxComm()->UploadFile(ctx_, "hello", "/tmp/x", 0644);
  ASSERT_FALSE(up);
  // The permission bits are printed in decimal: octal 0644 is 6*64 + 4*8 + 4 = 420. The size is
  // the five bytes of "hello".
  EXPECT_EQ(up.error().message(),
            "guestOps [vm_name=\"node-1\" vm_id=\"vm-1\"]; move temp file into place: size=5 "
            "guestPath=/tmp/x perm=420: ServerFaultCode: Permission denied");
  // The added text wraps the fault and does not replace it, so callers can still branch on its
  // type.
  EXPECT_EQ(mgmt::faultType(up.error()), mgmt::kFaultNoPermission);

  api_->failNext("initiateFileTransferToGuest", mgmt::faultError(mgmt::kFaultGuestAuth, "no"));
  up = windowsComm()->UploadFile(ctx_, "hello", "C:\\x", 0644);
  ASSERT_FALSE(up);
  EXPECT_THAT(up.error().message(),
              HasSubstr("initiate file transfer to guest: size=5 guestPath=C:\\x "
                        "tmpPath=C:\\x.tmp perm=420 isLinux=false: ServerFaultCode: no"));
}

TEST_F(GuestOpsTest, DownloadStreamsTheFileWithItsSizeFirst) {
  // The odd seven bytes keep the size from being a multiple of the 100 KiB buffer, so the last
  // piece is a partial one.
  constexpr uint64_t kSize = 3 * 1024 * 1024 + 7;
  api_->putFile("vm-1", "/home/u/bundle.tar.gz", Content::pattern(kSize, 42));
  auto stream = linuxComm()->DownloadFile(ctx_, "/home/u/bundle.tar.gz");
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(*(*stream)->Size(), kSize);
  std::vector<char> buf(100 * 1024), want(100 * 1024);
  uint64_t offset = 0;
  for (;;) {
    auto n = (*stream)->Read(buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    ASSERT_LE(*n, api_->readChunk) << "pieces are handed on as they come";
    // The expected bytes are generated from the seed and the offset, so each piece is checked at
    // its place and lost, repeated or shifted data shows up without a copy of the whole file.
    testing::fillPattern(42, offset, std::span<char>(want.data(), *n));
    ASSERT_EQ(0, std::memcmp(buf.data(), want.data(), *n)) << "at " << offset;
    offset += *n;
  }
  EXPECT_EQ(offset, kSize);
  EXPECT_TRUE((*stream)->Close());

  // WriteFileTo hands size, stream and name to its consumer.
  uint64_t seenSize = 0;
  std::string seenName;
  // The size is known before the consumer reads anything. This consumer leaves the stream unread
  // and returns success, and the call still succeeds.
  ASSERT_TRUE(client()->WriteFileTo(
      ctx_, "/home/u/bundle.tar.gz", "node-1.tar.gz",
      [&](uint64_t size, DownloadStream&, const std::string& name) -> Result<void> {
        seenSize = size;
        seenName = name;
        return {};
      }));
  EXPECT_EQ(seenSize, kSize);
  EXPECT_EQ(seenName, "node-1.tar.gz");
}

TEST_F(GuestOpsTest, ABrokenOrShortDownloadIsAnError) {
  api_->putFile("vm-1", "/f", Content::pattern(10000, 1));
  // The connection breaks halfway through the 10000 bytes. Opening still succeeds, so the failure
  // can only show up in a later read.
  api_->breakAfter = 5000;
  auto stream = linuxComm()->DownloadFile(ctx_, "/f");
  ASSERT_TRUE(stream);
  std::vector<char> buf(4096);
  Result<size_t> n;
  // The loop ends on an error or on a read of 0 bytes, and n keeps which of the two it was. A
  // break reported as a normal end would fail the check below.
  while ((n = (*stream)->Read(buf)) && *n > 0) {
  }
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error().message(), StartsWith("guestOps [vm_name=\"node-1\" vm_id=\"vm-1\"]; "));
  EXPECT_THAT(n.error().message(), HasSubstr("connection reset"));

  // A body shorter than the size announced would leave a padded archive entry.
  api_->breakAfter.reset();
  api_->shortBody = 6000;
  stream = linuxComm()->DownloadFile(ctx_, "/f");
  ASSERT_TRUE(stream);
  while ((n = (*stream)->Read(buf)) && *n > 0) {
  }
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error().message(),
              HasSubstr("guest file transfer ended after 6000 of 10000 bytes"));

  // A missing file is reported when the download is opened, before there is a stream to read.
  auto missing = linuxComm()->DownloadFile(ctx_, "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(mgmt::faultType(missing.error()), mgmt::kFaultFileNotFound);
}

TEST_F(GuestOpsTest, NoSessionNoClient) {
  // The missing session is reported as an error when the client is made, before any guest call.
  auto c = GuestOpsClient(nullptr, "vm-1", auth_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "no management-server session");
}

// ---------------------------------------------------------------------------------------------
// Errors

TEST(GuestOpsErrors, EnrichmentNamesTheVmAndAddsHints) {
  struct Case {
    const char* label;
    Error err;
    std::string_view hint;
  };
  // Near misses stand beside the matches. The number 3016 alone gives no hint; it needs a system
  // error fault or the maker's name with it. The agent hint needs both the agent's name and "could
  // not be contacted", in any letter case.
  const Case cases[] = {
      {"3016 fault",
       mgmt::faultError(mgmt::kFaultSystemError,
                        "A general system error occurred: error 3016 (guest tools "
                        "are not running)"),
       kToolsNotRunningHint},
      {"3016 named by its maker", Error("KELT error 3016"), kToolsNotRunningHint},
      {"3016 alone", Error("error 3016"), ""},
      {"agent",
       mgmt::faultError(mgmt::kFaultGuestAgentUnavailable,
                        "The guest operations agent could not be contacted."),
       kAgentUnreachableHint},
      {"agent in capitals", Error("Guest Operations Agent: could not be contacted"),
       kAgentUnreachableHint},
      {"agent fine", Error("guest operations agent is busy"), ""},
      {"other", Error("connection reset"), ""},
  };
  for (const auto& c : cases) {
    Error e = enrichGuestOpsAPIError(c.err, "node-1", "vm-42");
    EXPECT_EQ(e.message(), "guestOps [vm_name=\"node-1\" vm_id=\"vm-42\"]; " + c.err.message() +
                               std::string(c.hint))
        << c.label;
    // For plain errors both sides are empty, so this also checks that wrapping does not invent a
    // fault type.
    EXPECT_EQ(mgmt::faultType(e), mgmt::faultType(c.err)) << c.label << ": cause reachable";
    ASSERT_NE(e.cause(), nullptr);
  }
  // Quotes, newlines and tabs in the names are escaped, so the prefix stays on one line and its
  // quoted fields keep clear ends.
  EXPECT_EQ(enrichGuestOpsAPIError(Error("x"), "a\"b\n", "vm\t1").message(),
            "guestOps [vm_name=\"a\\\"b\\n\" vm_id=\"vm\\t1\"]; x");
}

TEST(GuestOpsErrors, OnlyTransientFaultTypesAreRetriable) {
  EXPECT_TRUE(isGuestOpErrRetriable(mgmt::faultError(mgmt::kFaultTaskInProgress, "x")));
  // The type is found through the added context, so an error wrapped on its way up can still be
  // retried.
  EXPECT_TRUE(isGuestOpErrRetriable(mgmt::faultError(mgmt::kFaultInvalidState, "x").wrap("a")));
  EXPECT_TRUE(isGuestOpErrRetriable(mgmt::faultError(mgmt::kFaultHostCommunication, "x")));
  EXPECT_FALSE(isGuestOpErrRetriable(mgmt::faultError(mgmt::kFaultSystemError, "x")));
  // The type decides, not the text: a plain error that merely spells the name of a transient fault
  // is not retried.
  EXPECT_FALSE(isGuestOpErrRetriable(Error("TaskInProgress")));
}

}  // namespace
}  // namespace brevik::bundle
