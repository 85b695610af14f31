// Shell completion end to end: the plug-in's "__complete" answers against the Supervisor
// simulator, an unreachable and a silent Supervisor, and bash completing through the generated
// script with bash-completion loaded.
#ifdef SIM_BIN

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/plugin_fixture.hpp"
#include "util/yamljson.hpp"

namespace {

namespace fs = std::filesystem;
using clienttest::PluginSim;
using namespace std::chrono_literals;

// getline drops the newline and yields no extra element after a final one, so "prod\n:4\n" becomes
// {"prod", ":4"}. Empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The value lines of an answer (descriptions cut off) and its directive line.
std::pair<std::set<std::string>, std::string> parse(const std::string& answer) {
  auto all = lines(answer);
  // Without this guard back() would be called on an empty vector. The empty pair it returns cannot
  // match a test that expects ":4", so a missing answer still fails.
  if (all.empty()) return {};
  std::string directive = all.back();
  all.pop_back();
  std::set<std::string> values;
  // In a line without a tab, find returns npos and substr keeps the whole line. The set drops
  // order and duplicates, so tests that care about either must compare the raw output.
  for (const auto& l : all) values.insert(l.substr(0, l.find('\t')));
  return {values, directive};
}

// One simulator serves the whole suite through the static pointer, so its state carries over from
// test to test. Tests that write files use their own directory below work().
class CompletionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new PluginSim(clienttest::fastControllerArgs("20"), simtest::Controllers::On);
    // A simulator that did not come up would keep the loop below waiting for nothing; SetUp then
    // reports the failure for each test.
    if (!sim_->ready()) return;
    // prod comes up with its upgrades: wait until it lists as running.
    for (int i = 0; i < 200; ++i) {
      // Asks at most 200 times with 100 ms between, so about 20 seconds plus the time of the runs.
      // The quotes make the search match a whole JSON string. Running out of tries is not reported
      // here; the test that expects "prod\trunning" would show it.
      auto r = sim_->run({"list", "-o", "json"});
      if (r.out.find("\"running\"") != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
  // simulator that is not ready.
  void SetUp() override { ASSERT_TRUE(sim_->ready()); }

  // A CLI configuration like the simulator's whose kubeconfig points at `server` instead.
  static fs::path configFor(const std::string& server, const std::string& name) {
    // The name picks the directory, so a second call with the same name overwrites the first one's
    // files. That is harmless only while both calls pass the same server.
    const fs::path dir = sim_->sim().work() / name;
    fs::create_directories(dir);
    std::string kubeconfig = simtest::readFile(sim_->sim().dir() / "kubeconfig");
    kubeconfig =
        std::regex_replace(kubeconfig, std::regex("https://127\\.0\\.0\\.1:[0-9]+"), server);
    simtest::writeFile(dir / "kubeconfig", kubeconfig);
    std::string config = simtest::readFile(sim_->sim().dir() / "nimbra-config.yaml");
    // Two things must change in the CLI configuration: the kubeconfig path, so that the edited
    // copy is read, and below it the server address. With either left alone, part of the
    // configuration would still lead to the live simulator.
    config = std::regex_replace(config, std::regex((sim_->sim().dir() / "kubeconfig").string()),
                                (dir / "kubeconfig").string());
    config = std::regex_replace(config, std::regex("https://127\\.0\\.0\\.1:[0-9]+"), server);
    simtest::writeFile(dir / "nimbra-config.yaml", config);
    return dir / "nimbra-config.yaml";
  }

  static PluginSim* sim_;
};
PluginSim* CompletionTest::sim_ = nullptr;

TEST_F(CompletionTest, ClusterNamesOfTheContextsNamespaceOrOfTheFlags) {
  // The empty last word stands for a cursor after a space: a new word has begun and nothing
  // filters the candidates yet.
  auto r = sim_->run({"__complete", "get", ""});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("prod\trunning\n"), std::string::npos) << r.out;
  auto [values, directive] = parse(r.out);
  EXPECT_EQ(values, (std::set<std::string>{"prod", "tiny"}));
  EXPECT_EQ(directive, ":4");

  // The prefix "p" leaves out tiny, and the NoDesc form leaves out the tab and the description, so
  // the whole output can be compared as text.
  auto noDesc = sim_->run({"__completeNoDesc", "delete", "p"});
  EXPECT_EQ(noDesc.out, "prod\n:4\n");
  // Another namespace: nothing there.
  EXPECT_EQ(sim_->run({"__complete", "scale", "-n", "team-b", ""}).out, ":4\n");
  // The cluster of a flag, and a command whose cluster is already given.
  EXPECT_EQ(sim_->run({"__completeNoDesc", "support-bundler", "create", "--cluster", "t"}).out,
            "tiny\n:4\n");
  // The cluster argument is already filled by prod, so no second name is offered, only the
  // directive.
  EXPECT_EQ(sim_->run({"__complete", "get", "prod", ""}).out, ":4\n");
}

TEST_F(CompletionTest, ReleasesPoolsClassesAndHealthChecksOfTheCluster) {
  // The releases offered for --kr are those available-upgrades lists.
  auto table = sim_->run({"available-upgrades", "get", "prod"});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  std::set<std::string> listed;
  // Takes the first column of the table. Extraction skips leading blanks and leaves the string
  // empty on a blank line; the header is recognised by its word NAME.
  for (const auto& l : lines(table.out)) {
    std::string first;
    std::istringstream(l) >> first;
    if (!first.empty() && first != "NAME") listed.insert(first);
  }
  // If the table had no rows, an empty completion would equal the empty set below and the
  // comparison would prove nothing.
  ASSERT_FALSE(listed.empty()) << table.out;
  auto kr = sim_->run({"__complete", "upgrade", "prod", "--kr", ""});
  EXPECT_EQ(kr.err, "");
  EXPECT_EQ(parse(kr.out), std::make_pair(listed, std::string(":4")));

  struct Case {
    const char* label;
    std::vector<std::string> words;
    std::string want;
  };
  // The expected text is the raw output, so the order of the candidates counts too. Pools need a
  // cluster, hence "scale -p" without one gets none. In the conditions case only the part after
  // the last comma is completed: "Disk" grows to DiskPressure with each of three statuses, and the
  // finished "Ready:False:5m," is repeated before each candidate because the shell replaces the
  // whole word.
  const Case cases[] = {
      {"node pools of the cluster", {"node-pool", "delete", "prod", "--name", ""}, "np-1\n:4\n"},
      {"node pool to scale", {"scale", "prod", "-p", ""}, "np-1\n:4\n"},
      {"no cluster yet: no node pools", {"scale", "-p", ""}, ":4\n"},
      {"classes of the namespace",
       {"class", "explain", "-n", "demo", ""},
       "builtin-generic-v3.3.0\n:4\n"},
      {"output formats", {"list", "-o", ""}, "table\njson\nyaml\n:4\n"},
      {"channels", {"support-bundler", "create", "--channel", ""}, "guestops\nssh\n:4\n"},
      {"a file flag: YAML files", {"create", "-f", ""}, "yaml\nyml\n:8\n"},
      {"conditions, a list",
       {"mhc", "node", "set", "prod", "--unhealthy-conditions", "Ready:False:5m,Disk"},
       "Ready:False:5m,DiskPressure:True:5m\nReady:False:5m,DiskPressure:False:5m\n"
       "Ready:False:5m,DiskPressure:Unknown:5m\n:6\n"},
      {"health checks of the control plane: none yet",
       {"machinehealthcheck", "control-plane", "get", "prod", "-m", ""},
       ":4\n"},
  };
  for (const auto& c : cases) {
    auto r = sim_->run([&] {
      std::vector<std::string> w{"__completeNoDesc"};
      w.insert(w.end(), c.words.begin(), c.words.end());
      return w;
    }());
    EXPECT_EQ(r.exitCode, 0) << c.label;
    EXPECT_EQ(r.err, "") << c.label;
    EXPECT_EQ(r.out, c.want) << c.label;
  }
}

TEST_F(CompletionTest, UnreachableOrSilentSupervisorOffersNothingAndSaysNothing) {
  // A listener that never answers: the TLS handshake waits for ever, the limit ends it.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which lets the kernel choose a free one; getsockname below reads back
  // which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing ever calls accept. The kernel still completes TCP connections from the backlog, so the
  // client connects and then waits for a TLS answer that never comes.
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string silentServer = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    const char* label;
    fs::path config;
    std::vector<std::string> words;
  };
  // Both failures are tried on a cluster name and on a second kind of request. The last case ends
  // in "-o j", whose candidates are fixed words, so it must still give json; the loop tells it
  // apart by that last word.
  const Case cases[] = {
      {"refused", configFor("https://127.0.0.1:1", "refused"), {"__complete", "get", ""}},
      {"refused, releases",
       configFor("https://127.0.0.1:1", "refused"),
       {"__complete", "upgrade", "prod", "--kr", ""}},
      {"silent", configFor(silentServer, "silent"), {"__complete", "get", ""}},
      {"silent, node pools",
       configFor(silentServer, "silent"),
       {"__complete", "node-pool", "list", "prod", "-n", "demo", "-o", "j"}},
  };
  for (const auto& c : cases) {
    // The 500ms limit keeps the silent cases short, as only the timeout can end them.
    auto r = sim_->run(c.words, "",
                       {"NIMBRA_CONFIG=" + c.config.string(), "BREVIK_COMPLETION_TIMEOUT=500ms"});
    EXPECT_EQ(r.exitCode, 0) << c.label;
    EXPECT_EQ(r.err, "") << c.label;
    // The silent server: fixed values are answered without it.
    EXPECT_EQ(r.out, c.words.back() == "j" ? "json\n:4\n" : ":4\n") << c.label;
  }
  ::close(silent);
}

// bash with bash-completion loaded, the plug-in's script sourced, and the completion function
// registered for "cluster" called the way readline calls it.
TEST_F(CompletionTest, BashCompletesClusterNamesReleasesAndYamlFiles) {
  const fs::path dir = sim_->sim().work() / "bash";
  // The directory and the .yaml file must be offered and notes.txt must not, so all three have to
  // exist for the last case to mean anything.
  fs::create_directories(dir / "files" / "sub");
  simtest::writeFile(dir / "files" / "wc1.yaml", "");
  simtest::writeFile(dir / "files" / "notes.txt", "");
  auto script = sim_->run({"completion", "bash"});
  ASSERT_EQ(script.exitCode, 0) << script.err;
  simtest::writeFile(dir / "cluster.bash", script.out);
  // Put first on PATH below, so that the script's calls to cluster reach the binary under test.
  const std::string bin = fs::path(CLUSTER_BIN).parent_path().string();

  struct Case {
    const char* label;
    std::string line;  // the command line up to the cursor
    std::string want;  // the sorted candidates
  };
  const Case cases[] = {
      {"cluster names", "cluster get ", "prod tiny"},
      {"cluster names by prefix, after a flag", "cluster delete -n demo t", "tiny"},
      {"releases", "cluster upgrade prod --kr v1.34", "v1.34.0---build.2"},
      {"commands still come from the script", "cluster node-pool l", "list"},
      {"YAML files and directories for --file", "cluster create --file ", "sub wc1.yaml"},
  };
  for (const auto& c : cases) {
    // Rebuilds the variables readline would set. For "cluster get " read gives two words, the
    // trailing space adds an empty third, and COMP_CWORD becomes 2 with "get" as the previous
    // word. The function name is cut out of what "complete -p" prints, between "-F " and the next
    // space, so the test does not depend on how the script names it. The candidates are sorted and
    // joined by spaces.
    std::string cmd =
        "source /usr/share/bash-completion/bash_completion; source '" +
        (dir / "cluster.bash").string() + "'; cd '" + (dir / "files").string() + "'; COMP_LINE='" +
        c.line + "'; COMP_POINT=${#COMP_LINE}; " +
        "read -ra COMP_WORDS <<<\"$COMP_LINE\"; [[ $COMP_LINE == *' ' ]] && COMP_WORDS+=(''); "
        "COMP_CWORD=$((${#COMP_WORDS[@]}-1)); "
        "spec=$(complete -p cluster); fn=${spec##*-F }; fn=${fn%% *}; "
        "$fn cluster \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"; "
        "printf '%s\\n' \"${COMPREPLY[@]}\" | sort | paste -sd' '";
    auto r =
        simtest::run({"/bin/bash", "--norc", "-c", cmd}, sim_->sim().work(),
                     {"PATH=" + bin + ":" + std::getenv("PATH"), "HOME=" + sim_->home().string(),
                      "NIMBRA_CONFIG=" + (sim_->sim().dir() / "nimbra-config.yaml").string()});
    EXPECT_EQ(r.exitCode, 0) << c.label << ": " << r.err;
    // Trims trailing newlines. If nothing else is there, find_last_not_of returns npos, adding 1
    // wraps to 0, and the result is empty.
    EXPECT_EQ(std::string(r.out.substr(0, r.out.find_last_not_of('\n') + 1)), c.want)
        << c.label << ": " << r.err;
  }
}

}  // namespace

#endif
