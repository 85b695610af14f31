// The helper process of the node executor (see node_exec.hpp): single-threaded, it joins the
// node, checks the guest credential as root, becomes the guest user and does one operation.
// It leaves with _exit(): nothing of the simulator's runtime runs in it after the work.
#include <crypt.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <openssl/crypto.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "node_exec.hpp"

namespace mgmtsim {

namespace {

// Used for standard output and for the report pipe. With nobody left to tell, a failed write ends
// the process without a fault.
void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::_exit(3);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void answer(const Json& line) {
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  writeAll(STDOUT_FILENO, text.data(), text.size());
}

// The temporary file of an upload or a move in progress: removed when the helper gives up
// (it leaves with _exit(), so no destructor would).
std::string gPartialFile;

// Serves as the error exit of the whole helper: callers rely on it not returning. The exit status
// is 0 even for a fault, because the answer line carries the result.
[[noreturn]] void finish(const Fault& fault) {
  if (!gPartialFile.empty()) ::unlink(gPartialFile.c_str());
  answer(faultBody(fault));
  ::_exit(0);
}

[[noreturn]] void finishOk(Json extra = Json::object()) {
  extra["ok"] = true;
  answer(extra);
  ::_exit(0);
}

// The fault for a failed call on a guest path.
Fault pathFault(const std::string& path, int err) {
  // ENOTDIR means that a parent in the path is a plain file, which for the client is also a file
  // not found. Codes without a case, such as EACCES or EISDIR, become a SystemError with the
  // system's text.
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return makeFault("FileNotFound", fmt::format("File {} was not found", path));
    case EEXIST:
    case ENOTEMPTY:
      return makeFault("AlreadyExists", fmt::format("The file {} already exists.", path));
    default:
      return makeFault("SystemError", fmt::format("A general system error occurred: {}: {}", path,
                                                  std::strerror(err)));
  }
}

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, sep)) out.push_back(field);
  // getline() drops an empty last field, so it is put back: "a:b:" gives "a", "b" and "". Without
  // this, a passwd line with an empty shell would have 6 fields and lookUp() would refuse it.
  if (!line.empty() && line.back() == sep) out.emplace_back();
  return out;
}

// The line of `name` in one of the node's account files, split at ':'.
std::vector<std::string> accountLine(const char* file, const std::string& name) {
  // Opened after the mount namespace is joined, so the path is the node's. The first match wins; a
  // missing file and an unknown name both give an empty result.
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto fields = split(line, ':');
    if (!fields.empty() && fields[0] == name) return fields;
  }
  return {};
}

// As filled by lookUp(), `groups` starts with the primary gid and `shell` is not empty, while
// `home` may be.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home;
  std::string shell;
};

// An unknown user, a locked account and a wrong password share this fault, so the answer does not
// tell which it was.
Fault badGuestLogin() {
  return makeFault("InvalidGuestLogin", std::string(kInvalidGuestLoginMessage));
}

Account lookUp(const std::string& user) {
  auto pw = accountLine("/etc/passwd", user);
  if (pw.size() < 7) finish(badGuestLogin());
  Account a;
  try {
    // stoul throws on text without a number or on one too large; such an account is refused rather
    // than run with a default uid of 0.
    a.uid = static_cast<uid_t>(std::stoul(pw[2]));
    a.gid = static_cast<gid_t>(std::stoul(pw[3]));
  } catch (const std::exception&) {
    finish(badGuestLogin());
  }
  a.home = pw[5];
  a.shell = pw[6].empty() ? "/bin/sh" : pw[6];
  a.groups.push_back(a.gid);
  std::ifstream in("/etc/group");
  for (std::string line; std::getline(in, line);) {
    auto fields = split(line, ':');
    if (fields.size() < 4) continue;
    // For user "ann" with gid 1000, the line "dev:x:50:bob,ann" adds 50, giving {1000, 50}. A
    // group whose id cannot be read is skipped and the login goes on.
    for (const auto& member : split(fields[3], ',')) {
      if (member != user) continue;
      try {
        gid_t g = static_cast<gid_t>(std::stoul(fields[2]));
        if (g != a.gid) a.groups.push_back(g);
      } catch (const std::exception&) {
      }
    }
  }
  return a;
}

// The password against the node's shadow entry (as root, like the guest's own agent).
void checkPassword(const std::string& user, const std::string& password) {
  auto sp = accountLine("/etc/shadow", user);
  // An empty hash is refused too, so an account without a password cannot log in with one. A
  // leading '!' or '*' marks an entry that no password matches.
  if (sp.size() < 2 || sp[1].empty() || sp[1][0] == '!' || sp[1][0] == '*') finish(badGuestLogin());
  const std::string& hash = sp[1];
  // crypt_data is large, hence the heap; crypt_r needs it zeroed before its first use.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  // The stored hash doubles as the setting: it names the method and salt, so the right password
  // reproduces the same string. Null or a leading '*' means that crypt_r failed.
  const char* got = ::crypt_r(password.c_str(), hash.c_str(), data.get());
  if (got == nullptr || got[0] == '*' || std::strlen(got) != hash.size() ||
      CRYPTO_memcmp(got, hash.data(), hash.size()) != 0)
    finish(badGuestLogin());
}

// Groups and gid must change before the uid, since the right to change them goes with root.
// Setting the real, effective and saved ids together leaves no id to switch back to.
void becomeUser(const Account& a) {
  if (::setgroups(a.groups.size(), a.groups.data()) != 0 || ::setresgid(a.gid, a.gid, a.gid) != 0 ||
      ::setresuid(a.uid, a.uid, a.uid) != 0)
    finish(makeFault("SystemError", fmt::format("A general system error occurred: switching to "
                                                "the guest user: {}",
                                                std::strerror(errno))));
  // Checks that root is really gone by trying to regain it. If that works, the helper stops before
  // touching a file.
  if (a.uid != 0 && (::setuid(0) == 0 || ::geteuid() == 0)) ::_exit(4);
  ::umask(022);
}

// "/a/b" gives "/a"; "/a" gives "/".
std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Paths come from the client: absolute, no NUL.
std::string guestPath(const Json& args, const char* key) {
  // A missing key or a value that is not a string becomes "" and fails the same check. A NUL is
  // refused because system calls would stop reading the path there.
  std::string p = args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : "";
  if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos)
    finish(makeFault("InvalidArgument",
                     fmt::format("A specified parameter was not correct: {} must be an absolute "
                                 "path",
                                 key)));
  return p;
}

// A fresh file next to `path` for writing it whole, removed when the work fails.
struct TempFile {
  std::string path;
  int fd = -1;
};

// The file lies in the target's own directory so that install() can rename it within one file
// system. For "/srv/a.txt", pid 812 and the first attempt it is "/srv/.a.txt.part-812-0".
void openTemp(TempFile& t, const std::string& target) {
  std::string dir = parentOf(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    t.path = fmt::format("{}/.{}.part-{}-{}", dir == "/" ? "" : dir,
                         target.substr(target.rfind('/') + 1), ::getpid(), attempt);
    // O_EXCL guarantees a new file, not one or a link already there. Mode 0600 keeps unfinished
    // content private until the caller sets the final mode.
    t.fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (t.fd >= 0) {
      // Recorded as soon as the file exists, so that any later finish() with a fault removes it.
      gPartialFile = t.path;
      return;
    }
    // Only a name already taken is worth another attempt; other errors are reported against the
    // target, the path the client knows.
    if (errno != EEXIST) {
      int err = errno;
      t.path.clear();
      finish(pathFault(target, err));
    }
  }
  t.path.clear();
  finish(pathFault(target, EEXIST));
}

// Puts the finished temporary file in place of `target`.
void install(TempFile& t, const std::string& target, bool overwrite) {
  // close() can report a write error that was held back, so it is checked before the file gets its
  // final name.
  if (::close(t.fd) != 0) {
    t.fd = -1;
    finish(pathFault(target, errno));
  }
  t.fd = -1;
  // Both calls switch the name in one step, so a reader finds the old file or the complete new
  // one. RENAME_NOREPLACE makes the kernel refuse an existing target, leaving no gap between check
  // and rename.
  int rc = overwrite
               ? ::rename(t.path.c_str(), target.c_str())
               : ::renameat2(AT_FDCWD, t.path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && !overwrite && errno == EINVAL) {
    // A file system without RENAME_NOREPLACE: link() refuses an existing name as well.
    rc = ::link(t.path.c_str(), target.c_str());
  }
  if (rc != 0) finish(pathFault(target, errno));
  if (!overwrite) ::unlink(t.path.c_str());  // after link(); gone already after renameat2
  t.path.clear();
  gPartialFile.clear();
}

// Follows symbolic links; a path that cannot be examined counts as no directory.
bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A check before any bytes are sent. The node may change afterwards, so writeFile() tests for a
// directory again and install() for an existing file.
void checkUpload(const Json& args) {
  std::string path = guestPath(args, "path");
  bool overwrite = args.value("overwrite", false);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) finish(pathFault(path, EISDIR));
    if (!overwrite) finish(pathFault(path, EEXIST));
  }
  std::string dir = parentOf(path);
  if (!isDirectory(dir)) finish(pathFault(dir, ENOENT));
  // access() goes by the real uid, which becomeUser() has changed as well. Creating a name needs
  // both write and search permission on the directory.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) finish(pathFault(path, errno));
  finishOk();
}

void writeFile(const Json& args) {
  std::string path = guestPath(args, "path");
  bool overwrite = args.value("overwrite", false);
  // A missing size becomes -1 and is refused, while 0 is valid and makes an empty file.
  int64_t size = args.value("size", int64_t{-1});
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644 becomes
  // 0644.
  unsigned mode = args.value("mode", 0644u) & 07777u;
  if (size < 0) finish(makeFault("InvalidArgument", "A specified parameter was not correct: size"));
  if (isDirectory(path)) finish(pathFault(path, EISDIR));
  TempFile t;
  openTemp(t, path);
  std::vector<char> buf(1 << 16);
  int64_t left = size;
  while (left > 0) {
    // Never asks for more than is left, so surplus bytes stay in the pipe for the check after the
    // loop. A size of 100000 takes at least two reads, of at most 65536 and then the rest.
    ssize_t n = ::read(STDIN_FILENO, buf.data(), std::min<int64_t>(left, buf.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      finish(makeFault("InvalidArgument", fmt::format("A specified parameter was not correct: "
                                                      "the transfer ended after {} of {} bytes",
                                                      size - left, size)));
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      ssize_t w = ::write(t.fd, buf.data() + off, static_cast<size_t>(n) - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) finish(pathFault(path, errno));
      off += static_cast<size_t>(w);
    }
    left -= n;
  }
  // More bytes than announced are refused as well.
  char extra;
  // This read waits until the sender closes the pipe, so no answer comes before that.
  ssize_t more;
  while ((more = ::read(STDIN_FILENO, &extra, 1)) < 0 && errno == EINTR) {
  }
  if (more > 0)
    finish(makeFault("InvalidArgument",
                     "A specified parameter was not correct: the transfer is "
                     "longer than the announced size"));
  // fchmod is not subject to the umask, so the file gets exactly the requested mode.
  if (::fchmod(t.fd, mode) != 0) finish(pathFault(path, errno));
  install(t, path, overwrite);
  finishOk();
}

int openForReading(const std::string& path, int64_t& size) {
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer. It is cleared again
  // once the descriptor proves to be a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) finish(pathFault(path, errno));
  struct stat st;
  // Examines the open descriptor, not the path, so the file checked is the one that will be read.
  if (::fstat(fd, &st) != 0) finish(pathFault(path, errno));
  if (!S_ISREG(st.st_mode))
    finish(makeFault("SystemError",
                     fmt::format("A general system error occurred: {} is not a file", path)));
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  size = st.st_size;
  return fd;
}

// Goes through an open, so the guest user needs read permission, and a symbolic link gives the
// size of its target.
void statFile(const Json& args) {
  std::string path = guestPath(args, "path");
  int64_t size = 0;
  ::close(openForReading(path, size));
  finishOk({{"size", size}});
}

void readFile(const Json& args) {
  std::string path = guestPath(args, "path");
  int64_t size = 0;
  int fd = openForReading(path, size);
  // After this line the output is raw file content, so a later failure cannot be sent as a fault;
  // the reader notices it by receiving fewer than `size` bytes.
  answer({{"ok", true}, {"size", size}});
  // Exactly `size` bytes: a file that shrinks meanwhile ends the transfer short.
  std::vector<char> buf(1 << 16);
  int64_t left = size;
  while (left > 0) {
    ssize_t n = ::read(fd, buf.data(), std::min<int64_t>(left, buf.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(5);
    writeAll(STDOUT_FILENO, buf.data(), static_cast<size_t>(n));
    left -= n;
  }
  ::_exit(0);
}

// A move across file systems: copy to a temporary file next to the target, then install it.
void copyAcross(const std::string& src, const std::string& dst, bool overwrite) {
  int64_t size = 0;
  int in = openForReading(src, size);
  struct stat st;
  ::fstat(in, &st);
  TempFile t;
  openTemp(t, dst);
  std::vector<char> buf(1 << 16);
  // Copies to the end of the file rather than to the size seen at opening, so growth during the
  // copy is included.
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) finish(pathFault(src, errno));
    if (n == 0) break;
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      ssize_t w = ::write(t.fd, buf.data() + off, static_cast<size_t>(n) - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) finish(pathFault(dst, errno));
      off += static_cast<size_t>(w);
    }
  }
  ::close(in);
  // The mode is carried over; the new file belongs to the guest user who made it.
  if (::fchmod(t.fd, st.st_mode & 07777) != 0) finish(pathFault(dst, errno));
  install(t, dst, overwrite);
  // The source goes only after the target is in place. If this fails, both files exist and the
  // client gets a fault.
  if (::unlink(src.c_str()) != 0) finish(pathFault(src, errno));
}

void moveFile(const Json& args) {
  std::string src = guestPath(args, "src");
  std::string dst = guestPath(args, "dst");
  bool overwrite = args.value("overwrite", false);
  struct stat st;
  // lstat looks at a symbolic link itself, so a link to a directory passes as something that can
  // be moved.
  if (::lstat(src.c_str(), &st) != 0) finish(pathFault(src, errno));
  if (S_ISDIR(st.st_mode))
    finish(makeFault("SystemError",
                     fmt::format("A general system error occurred: {} is not a file", src)));
  if (isDirectory(dst)) finish(pathFault(dst, EISDIR));
  int rc = overwrite ? ::rename(src.c_str(), dst.c_str())
                     : ::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE);
  // rename() cannot cross file systems and says so with EXDEV, with or without overwriting.
  if (rc != 0 && errno == EXDEV) {
    copyAcross(src, dst, overwrite);
    finishOk();
  }
  // Without RENAME_NOREPLACE support, link() gives the same refusal of an existing name; the old
  // name is removed only after it succeeds.
  if (rc != 0 && !overwrite && errno == EINVAL) {
    rc = ::link(src.c_str(), dst.c_str());
    if (rc == 0) ::unlink(src.c_str());
  }
  if (rc != 0) {
    int err = errno;
    // EEXIST is about the destination; other errors are reported against the source.
    finish(pathFault(err == EEXIST ? dst : src, err));
  }
  finishOk();
}

void deleteFile(const Json& args) {
  std::string path = guestPath(args, "path");
  struct stat st;
  // lstat and unlink both act on a symbolic link itself, so its target stays, even when that is a
  // directory.
  if (::lstat(path.c_str(), &st) != 0) finish(pathFault(path, errno));
  if (S_ISDIR(st.st_mode))
    finish(makeFault("SystemError",
                     fmt::format("A general system error occurred: {} is not a file", path)));
  if (::unlink(path.c_str()) != 0) finish(pathFault(path, errno));
  finishOk();
}

// The started program: a new session in the node, the guest user, its working directory,
// nothing on its standard streams. Failures before the exec go back through `report`.
[[noreturn]] void runProgram(const Account& account, const std::string& user, const Json& args,
                             int report) {
  // Standard output belongs to the parent helper's answer, so faults travel through the pipe. That
  // is also why becomeUser(), which answers by itself, is not called below.
  auto fail = [&](const Fault& f) {
    std::string text = faultBody(f).dump(-1, ' ', false, Json::error_handler_t::replace);
    writeAll(report, text.data(), text.size());
    ::_exit(127);
  };
  ::setsid();
  if (::setgroups(account.groups.size(), account.groups.data()) != 0 ||
      ::setresgid(account.gid, account.gid, account.gid) != 0 ||
      ::setresuid(account.uid, account.uid, account.uid) != 0)
    fail(makeFault("SystemError", "A general system error occurred: switching to the guest user"));
  ::umask(022);
  // Set after the change of user, which clears it. The helper is in the parent namespace, so
  // getppid() reads 0 while it lives.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != 0) ::_exit(126);
  std::string program = args.value("programPath", "");
  std::string arguments = args.value("arguments", "");
  std::string dir = args.value("workingDirectory", "");
  if (dir.empty()) dir = account.home.empty() ? "/" : account.home;
  if (::chdir(dir.c_str()) != 0) fail(pathFault(dir, errno));
  // The shell would report a missing program only as an exit status after the start was already
  // confirmed, so a path is checked here. It follows chdir(), so "bin/x" counts from the working
  // directory. A bare name is left to the shell's PATH search.
  if (program.find('/') != std::string::npos) {
    struct stat st;
    if (::stat(program.c_str(), &st) != 0) fail(pathFault(program, errno));
  }
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0) fail(pathFault("/dev/null", errno));
  ::dup2(null, STDIN_FILENO);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  // If /dev/null was opened as 0, 1 or 2, it is itself one of the standard streams and must stay
  // open.
  if (null > STDERR_FILENO) ::close(null);

  // Built from scratch, so nothing of the simulator's environment reaches the program.
  std::vector<std::string> env = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + account.home,
      "USER=" + user, "LOGNAME=" + user, "SHELL=" + account.shell};
  if (args.contains("envVariables") && args["envVariables"].is_array()) {
    for (const auto& v : args["envVariables"]) {
      std::string kv = v.get<std::string>();
      std::string name = kv.substr(0, kv.find('='));
      // A client's variable replaces an earlier one of the same name: "HOME=/tmp" drops the
      // default HOME first, so no name appears twice.
      std::erase_if(env, [&](const std::string& e) { return e.substr(0, e.find('=')) == name; });
      env.push_back(kv);
    }
  }
  std::vector<char*> envp;
  // The pointers lead into the strings of `env`, which must not change from here to the exec.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The shell parses the whole line, so quotes, variables and redirections in the arguments work:
  // "/bin/echo" with "a > /tmp/f" writes a file.
  std::string command = arguments.empty() ? program : program + " " + arguments;
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), command.data(), nullptr};
  ::execve("/bin/sh", argv, envp.data());
  fail(pathFault("/bin/sh", errno));
  ::_exit(127);
}

// Starts the program in the node's PID namespace and stays to report its end.
void startProgram(const Account& account, const std::string& user, const Json& args) {
  // Needs the PID namespace already set by nodeHelperMain(): the forked child is the process that
  // enters it, while this one stays outside.
  if (args.value("programPath", "").empty())
    finish(makeFault("InvalidArgument", "A specified parameter was not correct: programPath"));
  // O_CLOEXEC turns the pipe into a signal: a successful exec closes it without data, and any
  // bytes are the child's fault. The loop below therefore waits until the program runs or has
  // failed.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) finish(pathFault("pipe", errno));
  pid_t child = ::fork();
  if (child < 0) finish(pathFault("fork", errno));
  if (child == 0) {
    ::close(report[0]);
    runProgram(account, user, args, report[1]);
  }
  ::close(report[1]);
  std::string failure;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(report[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    failure.append(buf, static_cast<size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  if (!failure.empty()) {
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    Json f = Json::parse(failure, nullptr, false);
    if (f.is_object() && f.contains("fault")) {
      answer(f);
      ::_exit(0);
    }
    finish(makeFault("SystemError", "A general system error occurred: starting the program"));
  }
  // fork() gives the pid as seen from the helper's own PID namespace, not the number the program
  // has inside the node.
  answer({{"ok", true}, {"pid", child}});
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    answer({{"exit", WEXITSTATUS(status)}, {"signal", 0}});
  } else {
    // Follows the shell's convention: a process killed by signal 9 is reported as exit 137, signal
    // 9; a normal end with 3 as exit 3, signal 0.
    int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    answer({{"exit", 128 + sig}, {"signal", sig}});
  }
  ::_exit(0);
}

// The request line, read a byte at a time so that an upload's bytes stay in the pipe.
Json readRequest() {
  std::string line;
  char c;
  // A request cut off at this limit of 1 MiB is incomplete JSON, so it fails the parse and ends
  // with status 2.
  while (line.size() < (1 << 20)) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(2);
    if (c == '\n') break;
    line += c;
  }
  Json request = Json::parse(line, nullptr, false);
  if (!request.is_object()) ::_exit(2);
  return request;
}

int openNamespace(pid_t pid, const char* name) {
  std::string path = fmt::format("/proc/{}/ns/{}", pid, name);
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// The link reads like "pid:[4026532201]"; equal texts mean the same namespace. readlink adds no
// final NUL, so the length comes from its result.
std::string namespaceLink(pid_t pid, const char* name) {
  char buf[128];
  std::string path = fmt::format("/proc/{}/ns/{}", pid, name);
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The node's first process: `pid` itself, or, when `pid` is the process that made the node's PID
// namespace without entering it (unshare --pid --fork), its child inside. The node's host name
// lives in that process's UTS namespace, which the sandbox may have made after its start.
pid_t nodeInit(pid_t pid) {
  std::string own = namespaceLink(pid, "pid");
  std::string children = namespaceLink(pid, "pid_for_children");
  // Equal links mean that `pid` lives in the namespace its children get. If either cannot be read,
  // `pid` is used as well.
  if (own.empty() || children.empty() || own == children) return pid;
  // The kernel lists child pids separated by spaces, and the first is taken. With no child yet,
  // `pid` itself is the fallback.
  std::ifstream in(fmt::format("/proc/{}/task/{}/children", pid, pid));
  pid_t child = 0;
  if (in >> child && child > 0) return child;
  return pid;
}

}  // namespace

// The order matters: read the request, open the namespaces, join them, check the password as root,
// look up the account, and only then give up root for the operation.
void nodeHelperMain() {
  // Die with the simulator; a simulator already gone leaves nothing to answer to.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  Json request = readRequest();
  // A parent that died before the prctl above would send no signal. The helper then has a new
  // parent, and comparing pids reveals it.
  if (::getppid() != request.value("parent", 0)) ::_exit(2);
  std::string op = request.value("op", "");
  std::string user = request.value("user", "");
  pid_t nodePid = request.value("nodePid", 0);
  Json args = request.value("args", Json::object());

  auto unreachable = [] {
    finish(makeFault("GuestOperationsUnavailable", std::string(kAgentUnavailableMessage)));
  };
  if (nodePid <= 0) unreachable();
  // All namespace files are opened before the first setns, because afterwards /proc would be
  // whatever the node has mounted there.
  int mnt = openNamespace(nodePid, "mnt");
  int uts = openNamespace(nodeInit(nodePid), "uts");
  // For a process that made a PID namespace without entering it, this link leads to the node's
  // namespace while "pid" leads to the outer one.
  int pidNs = openNamespace(nodePid, "pid_for_children");
  if (pidNs < 0) pidNs = openNamespace(nodePid, "pid");
  if (mnt < 0 || uts < 0 || pidNs < 0) unreachable();
  if (::setns(mnt, CLONE_NEWNS) != 0) unreachable();
  ::close(mnt);
  // The node's host name: what `hostname` prints inside a guest program.
  if (::setns(uts, CLONE_NEWUTS) != 0) unreachable();
  ::close(uts);
  if (::chdir("/") != 0) unreachable();
  // Joining a PID namespace affects only children made later, so it matters just for `start`,
  // which forks.
  if (op == "start" && ::setns(pidNs, CLONE_NEWPID) != 0) unreachable();
  ::close(pidNs);

  if (user.empty()) finish(badGuestLogin());
  // Without the key no credential is checked and the named user is taken as given.
  if (request.contains("password")) {
    std::string password = request["password"].get<std::string>();
    request.erase("password");
    checkPassword(user, password);
    // OPENSSL_cleanse overwrites the local copy even where a plain memset could be optimised away.
    OPENSSL_cleanse(password.data(), password.size());
  }
  Account account = lookUp(user);
  // Branches off before becomeUser(): this process keeps root while it waits, and the forked child
  // changes user itself.
  if (op == "start") startProgram(account, user, args);
  becomeUser(account);
  // Each handler ends the process, so the chain needs no else, and the last line is reached only
  // by an unknown operation. For `auth`, getting this far is the whole test.
  if (op == "auth") finishOk();
  if (op == "check-upload") checkUpload(args);
  if (op == "write") writeFile(args);
  if (op == "stat") statFile(args);
  if (op == "read") readFile(args);
  if (op == "move") moveFile(args);
  if (op == "delete") deleteFile(args);
  finish(makeFault("InvalidArgument", "A specified parameter was not correct: operation"));
}

}  // namespace mgmtsim
