/*
 * Carries out guest operations on registered VMs by starting a helper process for each request and
 * reading its JSON answer. File transfers take two steps: the initiate methods check the request
 * and store a Transfer under a random id, and the begin methods later start the helper that moves
 * the bytes. A started program keeps its helper as a monitor, which the watcher thread polls until
 * the program ends. The VM, process and transfer tables are guarded by mu_, which is not held
 * while a request waits for its helper, so methods that need a VM again afterwards look it up
 * anew.
 */
#include "guest.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "secrets.hpp"

namespace mgmtsim {

namespace {

using Ms = std::chrono::milliseconds;

// How long a helper may take to answer; crypt(3) and a fork or two take milliseconds.
constexpr Ms kAnswerTimeout{60000};

Fault notFound() {
  return makeFault("NotFound", std::string(kNotFoundMessage));
}

}  // namespace

std::string utcRFC3339(std::chrono::system_clock::time_point when) {
  time_t t = std::chrono::system_clock::to_time_t(when);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

GuestService::GuestService(std::string helperExe, std::chrono::seconds transferLifetime)
    : helperExe_(std::move(helperExe)), transferLifetime_(transferLifetime) {
  // Both ends are non-blocking, so draining stops when the pipe is empty and wake never waits on a
  // full one. Without a pipe the watcher still works, noticing changes at its 500 ms poll timeout.
  // The pipe has to be set up before the thread starts, since the thread reads these descriptors.
  if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) wakeFds_[0] = wakeFds_[1] = -1;
  watcher_ = std::thread([this] { watch(); });
}

GuestService::~GuestService() {
  // The watcher uses the pipe until it is joined, so shutdown must come before the descriptors are
  // closed.
  shutdown();
  for (int fd : wakeFds_)
    if (fd >= 0) ::close(fd);
}

Reply<void> GuestService::addVm(const std::string& id, pid_t pid) {
  bool shaped = !id.empty() && id.size() <= 64;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') shaped = false;
  if (!shaped)
    return refuse("InvalidArgument",
                  fmt::format("A specified parameter was not correct: VM id \"{}\"", id));
  // Signal 0 delivers nothing and only tests whether the process can be signalled. Zero and
  // negative values are ruled out first because kill would take them as process groups.
  if (pid <= 0 || ::kill(pid, 0) != 0)
    return refuse("InvalidArgument",
                  fmt::format("A specified parameter was not correct: no process {}", pid));
  std::lock_guard lock(mu_);
  // Registering a known id again changes only the PID; its process table and client PID counter
  // carry on.
  vms_[id].pid = pid;
  return {};
}

bool GuestService::vmExists(const std::string& id) const {
  std::lock_guard lock(mu_);
  return vms_.contains(id);
}

Reply<pid_t> GuestService::nodeOf(const std::string& vm) const {
  std::lock_guard lock(mu_);
  auto it = vms_.find(vm);
  if (it == vms_.end()) return brevik::unexpected(notFound());
  return it->second.pid;
}

Reply<Json> GuestService::run(NodeRequest request) {
  auto helper = MGMT_TRY(NodeHelper::spawn(helperExe_, request));
  helper->closeInput();
  auto answer = helper->answer(kAnswerTimeout);
  // The answer is held until the helper has been reaped, so a refusal from the helper also passes
  // through the cleanup before it is returned.
  helper->reap(Ms(5000));
  return answer;
}

std::string GuestService::newTransfer(Transfer t) {
  t.id = randomHex(24);
  t.expires = std::chrono::steady_clock::now() + transferLifetime_;
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // Expired transfers are swept out whenever a new one is made, so no timer is needed. Some may
  // linger in between, which is why findTransfer checks the expiry itself.
  std::erase_if(transfers_, [&](const auto& kv) { return kv.second.expires <= now; });
  // The id is copied first because t is moved into the map on the next line.
  std::string id = t.id;
  transfers_[id] = std::move(t);
  return "https://*/guestFile?id=" + id;
}

Reply<std::string> GuestService::initiateUpload(const std::string& owner, const std::string& vm,
                                                const GuestAuth& auth, const std::string& path,
                                                std::optional<unsigned> mode, int64_t size,
                                                bool overwrite) {
  pid_t node = MGMT_TRY(nodeOf(vm));
  if (size < 0) return refuse("InvalidArgument", "A specified parameter was not correct: fileSize");
  // 07777 covers the nine rwx bits plus setuid, setgid and sticky; 010000 is the first value
  // refused.
  if (mode && *mode > 07777)
    return refuse("InvalidArgument",
                  "A specified parameter was not correct: fileAttributes.posixPermissions");
  // The password is used for this check and not stored: the Transfer keeps only the guest user's
  // name, and beginUpload later passes no password. The check runs before newTransfer, so a
  // refused request leaves no id behind.
  MGMT_TRY(run({"check-upload",
                node,
                auth.username,
                auth.password,
                {{"path", path}, {"overwrite", overwrite}}}));
  Transfer t;
  t.vm = vm;
  t.nodePid = node;
  t.owner = owner;
  t.guestUser = auth.username;
  t.path = path;
  t.upload = true;
  t.mode = mode.value_or(0644);
  t.size = size;
  t.overwrite = overwrite;
  return newTransfer(std::move(t));
}

Reply<Json> GuestService::initiateDownload(const std::string& owner, const std::string& vm,
                                           const GuestAuth& auth, const std::string& path) {
  pid_t node = MGMT_TRY(nodeOf(vm));
  Json stat = MGMT_TRY(run({"stat", node, auth.username, auth.password, {{"path", path}}}));
  Transfer t;
  t.vm = vm;
  t.nodePid = node;
  t.owner = owner;
  t.guestUser = auth.username;
  t.path = path;
  t.size = stat.value("size", int64_t{0});
  // Read before t is moved away. It is the size at the time of this call; beginDownload gets the
  // size afresh from its own helper.
  int64_t size = t.size;
  std::string url = newTransfer(std::move(t));
  return Json{{"url", url}, {"size", size}};
}

Reply<void> GuestService::moveFile(const std::string& vm, const GuestAuth& auth,
                                   const std::string& src, const std::string& dst, bool overwrite) {
  pid_t node = MGMT_TRY(nodeOf(vm));
  MGMT_TRY(run({"move",
                node,
                auth.username,
                auth.password,
                {{"src", src}, {"dst", dst}, {"overwrite", overwrite}}}));
  return {};
}

Reply<void> GuestService::deleteFile(const std::string& vm, const GuestAuth& auth,
                                     const std::string& path) {
  pid_t node = MGMT_TRY(nodeOf(vm));
  MGMT_TRY(run({"delete", node, auth.username, auth.password, {{"path", path}}}));
  return {};
}

Reply<int64_t> GuestService::startProgram(const std::string& vm, const GuestAuth& auth,
                                          const ProgramSpec& spec) {
  pid_t node = MGMT_TRY(nodeOf(vm));
  if (spec.programPath.empty())
    return refuse("InvalidArgument", "A specified parameter was not correct: spec.programPath");
  for (const auto& kv : spec.envVariables) {
    // The name must not be empty but the value may be: "A=" passes, "=x" and "A" do not. A NUL
    // byte would cut the entry short once it is a C string.
    auto eq = kv.find('=');
    if (eq == std::string::npos || eq == 0 || kv.find('\0') != std::string::npos)
      return refuse("InvalidArgument",
                    "A specified parameter was not correct: spec.envVariables (NAME=value)");
  }
  Json args = {{"programPath", spec.programPath},
               {"arguments", spec.arguments},
               {"workingDirectory", spec.workingDirectory},
               {"envVariables", spec.envVariables}};
  // run() is not used here because its helper is reaped after one answer. This helper has to
  // outlive the call, as it reports the program's exit later.
  auto helper = MGMT_TRY(NodeHelper::spawn(
      helperExe_, {"start", node, auth.username, auth.password, std::move(args)}));
  helper->closeInput();
  Json started = MGMT_TRY(helper->answer(kAnswerTimeout));
  Process p;
  // A missing PID becomes 0, and shutdown then skips the signals aimed at the program itself.
  p.hostPid = started.value("pid", 0);
  p.monitor = std::move(helper);
  p.owner = auth.username;
  p.start = std::chrono::system_clock::now();
  int64_t pid = 0;
  {
    std::lock_guard lock(mu_);
    auto it = vms_.find(vm);
    // shutdown sets stopping_ before it takes mu_. So either the flag is seen here, or the entry
    // is already in the table when shutdown walks it, and no program slips between the two.
    if (it == vms_.end() || stopping_) {
      // The VM went away meanwhile: the helper's destructor kills the program with it.
      p.monitor->kill(SIGKILL);
      return brevik::unexpected(notFound());
    }
    // Clients see a counter kept per VM, starting at 1000, and not the host's PID: the first two
    // programs on a VM are 1000 and 1001.
    pid = p.pid = it->second.nextPid++;
    it->second.processes.push_back(std::move(p));
  }
  // The watcher may be in poll with a list that lacks the new monitor; waking it makes it build
  // the list again without waiting for the timeout.
  wake();
  return pid;
}

Reply<Json> GuestService::listProcesses(const std::string& vm, const GuestAuth& auth,
                                        const std::vector<int64_t>& pids) {
  pid_t node = MGMT_TRY(nodeOf(vm));
  // The credentials are tried in the node before the table is read, so a failed login returns its
  // fault and no process list.
  MGMT_TRY(run({"auth", node, auth.username, auth.password, Json::object()}));
  std::lock_guard lock(mu_);
  auto it = vms_.find(vm);
  if (it == vms_.end()) return brevik::unexpected(notFound());
  Json out = Json::array();
  for (const auto& p : it->second.processes) {
    // An empty list asks for all processes. A PID that is not in the table is left out of the
    // answer without a fault.
    if (!pids.empty() && std::find(pids.begin(), pids.end(), p.pid) == pids.end()) continue;
    Json j = {{"pid", p.pid}, {"owner", p.owner}, {"startTime", utcRFC3339(p.start)}};
    // A program that is still running has neither endTime nor exitCode in its entry, so clients
    // can tell it from one that ended with code 0.
    if (p.end) {
      j["endTime"] = utcRFC3339(*p.end);
      j["exitCode"] = p.exitCode;
    }
    out.push_back(std::move(j));
  }
  return Json{{"processes", out}};
}

Reply<Transfer> GuestService::findTransfer(const std::string& id, const std::string& user) {
  std::lock_guard lock(mu_);
  auto it = transfers_.find(id);
  // A transfer asked for by another user gets the same answer as an unknown id, so the caller
  // cannot tell that it exists.
  if (it == transfers_.end() || it->second.owner != user) return brevik::unexpected(notFound());
  if (it->second.expires <= std::chrono::steady_clock::now()) {
    transfers_.erase(it);
    return brevik::unexpected(notFound());
  }
  return it->second;
}

void GuestService::consumeTransfer(const std::string& id) {
  std::lock_guard lock(mu_);
  transfers_.erase(id);
}

Reply<std::unique_ptr<NodeHelper>> GuestService::beginUpload(const Transfer& t) {
  // The helper's input stays open, unlike in the other requests, because the caller still has to
  // send the file's bytes through it.
  return NodeHelper::spawn(
      helperExe_,
      {"write",
       t.nodePid,
       t.guestUser,
       std::nullopt,
       {{"path", t.path}, {"mode", t.mode}, {"size", t.size}, {"overwrite", t.overwrite}}});
}

Reply<std::pair<std::unique_ptr<NodeHelper>, int64_t>> GuestService::beginDownload(
    const Transfer& t) {
  auto helper = MGMT_TRY(NodeHelper::spawn(
      helperExe_, {"read", t.nodePid, t.guestUser, std::nullopt, {{"path", t.path}}}));
  helper->closeInput();
  Json head = MGMT_TRY(helper->answer(kAnswerTimeout));
  // The default of -1 tells an answer without a size, which is refused, from an empty file, whose
  // size of 0 is valid.
  int64_t size = head.value("size", int64_t{-1});
  if (size < 0) return refuse("SystemError", "A general system error occurred: no file size");
  return std::make_pair(std::move(helper), size);
}

void GuestService::wake() {
  // The result is ignored on purpose: if the pipe is full, the bytes already in it will wake the
  // watcher.
  if (wakeFds_[1] >= 0) (void)!::write(wakeFds_[1], "x", 1);
}

void GuestService::watch() {
  while (!stopping_) {
    // The descriptors are collected under the lock, but poll runs without it so that requests can
    // go on meanwhile. They stay open during the poll because monitors in the table are reset only
    // by this thread, or by shutdown once this thread has been joined.
    std::vector<pollfd> fds;
    if (wakeFds_[0] >= 0) fds.push_back({wakeFds_[0], POLLIN, 0});
    {
      std::lock_guard lock(mu_);
      for (auto& [id, vm] : vms_)
        for (auto& p : vm.processes)
          if (p.monitor) fds.push_back({p.monitor->outputFd(), POLLIN, 0});
    }
    ::poll(fds.data(), fds.size(), 500);
    if (wakeFds_[0] >= 0) {
      char buf[64];
      // The pipe is emptied completely, since a leftover byte would make every later poll return
      // at once.
      while (::read(wakeFds_[0], buf, sizeof buf) > 0) {
      }
    }
    std::lock_guard lock(mu_);
    for (auto& [id, vm] : vms_) {
      for (auto& p : vm.processes) {
        if (!p.monitor) continue;
        bool ended = false;
        for (const auto& line : p.monitor->pollLines(ended)) {
          // With exceptions turned off, a line that is not JSON gives a discarded value, fails
          // is_object and is skipped instead of ending the thread.
          Json j = Json::parse(line, nullptr, false);
          if (j.is_object() && j.contains("exit") && j["exit"].is_number_integer()) {
            p.end = std::chrono::system_clock::now();
            p.exitCode = j["exit"].get<int>();
          }
        }
        if (ended) {
          if (!p.end) {
            p.end = std::chrono::system_clock::now();
            p.exitCode = -1;  // the helper went without a word: killed
          }
          p.monitor->reap(Ms(1000));
          // Dropping the monitor takes the program out of later polls. Its table entry stays, so
          // listProcesses can still report the end time and exit code.
          p.monitor.reset();
        }
      }
    }
  }
}

void GuestService::shutdown() {
  // The exchange lets only the first call through, so the destructor may follow an explicit
  // shutdown.
  if (stopping_.exchange(true)) return;
  wake();
  // The join must come before the lock: the watcher takes mu_ in its loop, and waiting for it with
  // the lock held would deadlock.
  if (watcher_.joinable()) watcher_.join();
  std::lock_guard lock(mu_);
  for (auto& [id, vm] : vms_) {
    for (auto& p : vm.processes) {
      // The hostPid test matters because kill with 0 would signal the simulator's own process
      // group.
      if (!p.monitor) continue;
      // The program's session first (it may have children of its own), then its helper.
      if (p.hostPid > 0) {
        ::kill(-p.hostPid, SIGKILL);
        ::kill(p.hostPid, SIGKILL);
      }
      p.monitor->kill(SIGKILL);
      p.monitor->reap(Ms(2000));
      p.monitor.reset();
      // An end the watcher has already recorded is kept. Otherwise the code is 128 + 9 = 137, the
      // shell's convention for a program killed by SIGKILL.
      if (!p.end) {
        p.end = std::chrono::system_clock::now();
        p.exitCode = 128 + SIGKILL;
      }
    }
  }
}

Json GuestService::describe() const {
  std::lock_guard lock(mu_);
  Json vms = Json::array();
  for (const auto& [id, vm] : vms_) {
    int running = 0;
    for (const auto& p : vm.processes)
      if (!p.end) ++running;
    // "processes" also counts programs that have ended: after three starts and two exits it is 3,
    // while "running" is 1.
    vms.push_back(
        {{"id", id}, {"pid", vm.pid}, {"processes", vm.processes.size()}, {"running", running}});
  }
  return {{"vms", vms}, {"transfers", transfers_.size()}};
}

}  // namespace mgmtsim
