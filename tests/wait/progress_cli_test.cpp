// What an operator sees of `create` through the plug-in binary, on a pseudo-terminal and through
// a pipe, against the simulator's controllers: the live status line and its erasure, change
// lines without escape codes, failures warned as they appear, the raised timeout said out loud,
// and the same requests per poll whatever the display.
#ifdef SIM_BIN

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "support/plugin_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Console { Terminal, Pipe };

// The plug-in started with its standard output and error on a pseudo-terminal (120 columns) or
// on one pipe; a thread collects what it writes. Stopped (SIGINT, then SIGKILL) and reaped on
// destruction.
class Plugin {
 public:
  Plugin(clienttest::PluginSim& sim, const std::vector<std::string>& words, Console console,
         std::vector<std::string> env) {
    std::vector<std::string> argv = {CLUSTER_BIN};
    argv.insert(argv.end(), words.begin(), words.end());
    env.insert(
        env.begin(),
        {"HOME=" + sim.home().string(),
         "NIMBRA_CONFIG=" + (sim.sim().dir() / "nimbra-config.yaml").string(),
         "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"), "TERM=xterm"});
    int fd = -1;
    if (console == Console::Terminal) {
      struct winsize ws {};
      ws.ws_col = 120;
      ws.ws_row = 40;
      pid_ = forkpty(&fd, nullptr, nullptr, &ws);
    } else {
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) return;
      pid_ = fork();
      if (pid_ == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
      }
      close(p[1]);
      fd = p[0];
    }
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(s.data());
      for (auto& s : env) e.push_back(s.data());
      a.push_back(nullptr);
      e.push_back(nullptr);
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
    fd_ = fd;
    reader_ = std::thread([this] { read(); });
  }
  ~Plugin() {
    stop();
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }

  std::string output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  // Waits (bounded) until the output holds the text; false when it never did.
  bool waitFor(const std::string& text, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;) {
      if (output().find(text) != std::string::npos) return true;
      if (exited()) return output().find(text) != std::string::npos;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Waits (bounded) for the end; the exit status, or -1 when it had to be stopped.
  int finish(std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end && !exited();) {
      std::this_thread::sleep_for(50ms);
    }
    if (!exited()) stop();
    if (reader_.joinable()) reader_.join();
    return status_;
  }
  void stop() {
    if (exited()) return;
    kill(pid_, SIGINT);
    for (int i = 0; i < 200 && !exited(); ++i) std::this_thread::sleep_for(20ms);
    if (!exited()) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
      done_ = true;
    }
  }

 private:
  bool exited() {
    if (done_ || pid_ <= 0) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      done_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return done_;
  }
  void read() {
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) == 0) {
        if (done_) return;
        continue;
      }
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;  // end of the pipe, or EIO once the terminal's last writer is gone
      std::lock_guard lock(mu_);
      out_.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::atomic<bool> done_{false};
  int status_ = -1;
  std::mutex mu_;
  std::string out_;
  std::thread reader_;
};

// The rows a terminal shows after the bytes: "\r" goes back to column 0, ESC[2K clears the row,
// "\n" starts the next one; printable text overwrites from the cursor.
std::vector<std::string> screen(const std::string& bytes) {
  std::vector<std::string> rows(1);
  size_t col = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes.compare(i, 4, "\x1b[2K") == 0) {
      rows.back().clear();
      i += 3;
    } else if (bytes[i] == '\r') {
      col = 0;
    } else if (bytes[i] == '\n') {
      rows.emplace_back();
      col = 0;
    } else {
      std::string& row = rows.back();
      if (col < row.size()) {
        row[col] = bytes[i];
      } else {
        row += bytes[i];
      }
      ++col;
    }
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

// The texts drawn as the live status line, in order.
std::vector<std::string> liveFrames(const std::string& bytes) {
  std::vector<std::string> frames;
  const std::string clear = "\r\x1b[2K";
  for (size_t at = bytes.find(clear); at != std::string::npos; at = bytes.find(clear, at + 1)) {
    size_t from = at + clear.size();
    size_t to = bytes.find_first_of("\r\n", from);
    std::string text = bytes.substr(from, to == std::string::npos ? to : to - from);
    if (!text.empty()) frames.push_back(text);
  }
  return frames;
}

std::set<std::string> matches(const std::vector<std::string>& texts, const std::regex& re) {
  std::set<std::string> out;
  for (const auto& t : texts) {
    std::smatch m;
    if (std::regex_search(t, m, re)) out.insert(m[0]);
  }
  return out;
}

class ProgressCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new clienttest::PluginSim(
        {"--namespace", "demo", "--seed", clienttest::testdata("supervisor.yaml"), "--scenario",
         std::string(TESTS_SOURCE_DIR) + "/wait/testdata/progress.yaml"},
        simtest::Controllers::On);
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(sim_->ready()); }

  static std::vector<std::string> create(const std::string& name, int pools) {
    auto file = sim_->home() / (name + ".yaml");
    simtest::writeFile(file, clienttest::clusterYaml(name, "v1.33.1+build.1", pools));
    return {"create", "-f", file.string(), "--yes"};
  }

  // The answered GET requests of one cluster's objects, one group per wait pass (a pass starts
  // with the get of the Cluster, kubectl's look-up before creating it is answered 404): the
  // resource of each request, the lists of a pass in name order.
  static std::vector<std::vector<std::string>> passes(const std::string& name) {
    std::vector<std::vector<std::string>> out;
    const std::regex line(
        "\"verb\":\"GET\",\"path\":\"([^\"]*)\",\"query\":\"([^\"]*)\","
        "\"status\":200");
    for (const auto& l : sim_->sim().requests()) {
      std::smatch m;
      if (!std::regex_search(l, m, line)) continue;
      const std::string p = m[1], q = m[2];
      const bool theCluster = p.ends_with("/clusters/" + name);
      if (!theCluster && q.find(name) == std::string::npos) continue;
      if (theCluster) out.push_back({"cluster"});
      if (!out.empty() && !theCluster) out.back().push_back(p.substr(p.rfind('/') + 1));
    }
    for (auto& pass : out) std::sort(pass.begin() + 1, pass.end());
    return out;
  }

  static clienttest::PluginSim* sim_;
};
clienttest::PluginSim* ProgressCliTest::sim_ = nullptr;

TEST_F(ProgressCliTest, OnATerminalTheStatusLineMovesAndLeavesOnlyTheOperationsLines) {
  Plugin run(*sim_, create("live-1", 2), Console::Terminal, {});
  ASSERT_EQ(run.finish(240s), 0) << run.output();
  const std::string bytes = run.output();
  if (getenv("PROGRESS_DUMP")) simtest::writeFile(getenv("PROGRESS_DUMP"), bytes);

  // The status line moved on: elapsed time and the counts of the polled objects.
  auto frames = liveFrames(bytes);
  EXPECT_GE(matches(frames, std::regex(R"(^\[\d+[hms0-9]*\])")).size(), 5u);
  auto counts = matches(frames, std::regex(R"(control plane \d+/\d+ \| workers \d+/\d+)"));
  EXPECT_GE(counts.size(), 2u) << testing::PrintToString(counts);
  EXPECT_TRUE(counts.count("control plane 1/1 | workers 2/2")) << testing::PrintToString(counts);
  EXPECT_FALSE(matches(frames, std::regex(R"(add-ons \d+/\d+)")).empty());

  // Afterwards the screen holds the operation's own lines, in order, and no trace of the status
  // line.
  auto rows = screen(bytes);
  const std::vector<std::string> steps = {
      "waiting for cluster to be initialized...", "waiting for cluster nodes to be available...",
      "waiting for addons core packages installation...", "Workload cluster 'live-1' created"};
  size_t next = 0;
  for (const auto& row : rows) {
    if (next < steps.size() && row == steps[next]) ++next;
    EXPECT_FALSE(std::regex_search(row, std::regex(R"(^\[\d)"))) << row;
    EXPECT_EQ(row.find("Warning:"), std::string::npos) << row;
  }
  EXPECT_EQ(next, steps.size()) << testing::PrintToString(rows);
}

TEST_F(ProgressCliTest, AnInterruptTakesTheStatusLineOffTheScreen) {
  Plugin run(*sim_, create("stalled-interrupted", 1), Console::Terminal, {});
  ASSERT_TRUE(run.waitFor("waiting for cluster to be initialized...", 120s)) << run.output();
  for (int i = 0; i < 300 && liveFrames(run.output()).empty(); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(liveFrames(run.output()).empty()) << run.output();
  run.stop();  // SIGINT
  run.finish(10s);
  for (const auto& row : screen(run.output()))
    EXPECT_FALSE(std::regex_search(row, std::regex(R"(^\[\d)"))) << row;
}

TEST_F(ProgressCliTest, ProvisioningFailureIsWarnedWithinTwoPolls) {
  Plugin run(*sim_, create("vmfail-1", 1), Console::Pipe, {"NIMBRA_CLI_NO_COLOR=1"});
  const std::string warning =
      "Warning: Cluster demo/vmfail-1: InfrastructureReady False, reason "
      "VirtualMachineProvisionFailed: no host has enough capacity for VM class "
      "best-effort-medium";
  ASSERT_TRUE(run.waitFor(warning, 120s)) << run.output();
  // The failure is set two seconds after the Cluster is created; a pass comes every 15 seconds.
  const auto seen = passes("vmfail-1").size();
  EXPECT_GE(seen, 1u);
  EXPECT_LE(seen, 2u);
  run.stop();
  // Warned once, and the wait itself goes on (it does not end early).
  const std::string out = run.output();
  EXPECT_EQ(out.find(warning), out.rfind(warning));
  EXPECT_EQ(out.find("Error:"), std::string::npos) << out;
}

TEST_F(ProgressCliTest, TimeoutRaiseIsSaidAndEveryDisplayCostsTheSameRequestsPerPoll) {
  const std::vector<std::string> timeout = {"--timeout", "1m"};
  auto words = [&](const std::string& name) {
    auto w = create(name, 1);
    w.insert(w.end(), timeout.begin(), timeout.end());
    return w;
  };
  // Three displays at once, on clusters that never initialise: live, NO_COLOR on a terminal,
  // and a pipe.
  Plugin live(*sim_, words("stalled-live"), Console::Terminal, {});
  Plugin plain(*sim_, words("stalled-nocolor"), Console::Terminal, {"NO_COLOR=1"});
  Plugin piped(*sim_, words("stalled-piped"), Console::Pipe, {});
  // Three passes each: at once, after 15 and after 30 seconds.
  for (auto* name : {"stalled-live", "stalled-nocolor", "stalled-piped"}) {
    for (int i = 0; i < 900 && passes(name).size() < 3; ++i) std::this_thread::sleep_for(100ms);
  }
  live.stop();
  plain.stop();
  piped.stop();

  const std::string notice = "timeout 1m0s raised to 30m0s: cluster creation needs at least 15m0s";
  for (Plugin* p : {&live, &plain, &piped}) {
    const std::string out = p->output();
    EXPECT_NE(out.find(notice), std::string::npos) << out;
    EXPECT_EQ(out.find(notice), out.rfind(notice)) << out;
  }
  // No cursor movement without the live line; the change lines say the story instead.
  for (Plugin* p : {&plain, &piped}) {
    const std::string out = p->output();
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_FALSE(std::regex_search(out, std::regex("\r[^\n]"))) << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\S* \[\d+s\] cluster initialisation)")))
        << out;
  }
  EXPECT_FALSE(liveFrames(live.output()).empty());

  // Each pass reads the same objects, whatever is shown.
  auto live3 = passes("stalled-live");
  ASSERT_GE(live3.size(), 3u);
  live3.resize(3);
  for (auto* name : {"stalled-nocolor", "stalled-piped"}) {
    auto other = passes(name);
    ASSERT_GE(other.size(), 3u) << name;
    other.resize(3);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(live3[i], other[i]) << name << " pass " << i;
    }
  }
  // One get of the Cluster and the lists of control planes and machines (no worker machine yet).
  for (const auto& pass : live3) EXPECT_LE(pass.size(), 4u) << testing::PrintToString(pass);
}

}  // namespace

#endif
