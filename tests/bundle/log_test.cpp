/*
 * Checks how log text is masked, laid out and delivered, from the smallest function up to the
 * shared logger. Fixed inputs first go through redact, maskKeyword, redactedError and the hook's
 * Fire, then formatRecord turns hand-built records into lines. The LoggerTest cases drive a whole
 * Logger, whose console lines land in a vector and whose file lines are read back from a temporary
 * folder. The last test uses the free logging functions, which share one process-wide file
 * setting, so it has to set that path and clear it again.
 */
#include "bundle/log/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/sim_process.hpp"

namespace brevik::bundle {
namespace {

namespace fs = std::filesystem;

// Opens the file anew on each call, so the result holds what has been written up to that moment. A
// missing file gives an empty vector, which the callers' size checks catch before they index into
// it.
std::vector<std::string> fileLines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// ---------- redaction ----------

struct RedactCase {
  const char* label;
  std::string in;
  std::string want;
};

// Each row pairs an input with its exact output, so text around the value must survive too. A
// scheme word is kept and only what follows it is masked: "apikey = Bearer xyz" becomes "apikey =
// Bearer [REDACTED]". A quoted value keeps its quotes, and one that is never closed is masked to
// the end without a closing quote being added.
TEST(Redact, Table) {
  const std::vector<RedactCase> cases = {
      // Untouched text.
      {"no colon or equals sign", "the password is wrong", "the password is wrong"},
      {"progress line", "Generate logs UPLOAD FILES STARTED FOR vm-1234",
       "Generate logs UPLOAD FILES STARTED FOR vm-1234"},
      {"mapping line", "cluster c1 (namespace ns1) VM name to VM ID mapping: c1-cp=vm-1",
       "cluster c1 (namespace ns1) VM name to VM ID mapping: c1-cp=vm-1"},
      {"key word inside a longer word", "author=alice tokens=5 secretName: c1-ssh",
       "author=alice tokens=5 secretName: c1-ssh"},
      {"a colon needs a scheme or a quoted key", "token: abc", "token: abc"},
      {"scheme word alone", "Bearer token required", "Bearer token required"},
      // Command lines and environment lines.
      {"command line flag", "run.sh --password=s3cr3t --verbose",
       "run.sh --password=[REDACTED] --verbose"},
      {"env line with a quoted value", R"(SUDO_PASSWORD="a b c" rest)",
       R"(SUDO_PASSWORD="[REDACTED]" rest)"},
      {"env line with a single-quoted value", "TOKEN='a b' tail", "TOKEN='[REDACTED]' tail"},
      {"escaped quote inside", R"(secret="a\"b c" x)", R"(secret="[REDACTED]" x)"},
      {"escaped line break inside", "password=\"ab\\\ncd\" x", R"(password="[REDACTED]" x)"},
      {"unterminated quoted keyword value", R"(PASSWORD="abc def)", R"(PASSWORD="[REDACTED])"},
      {"mixed-case key, bare value", "Password=hunter2", "Password=[REDACTED]"},
      {"blanks around the sign", "db_password = 'p@ss w0rd'", "db_password = '[REDACTED]'"},
      {"several in one line", "user=admin password=x1 token=y2 apikey=z3",
       "user=admin password=[REDACTED] token=[REDACTED] apikey=[REDACTED]"},
      {"equals with a scheme", "apikey = Bearer xyz", "apikey = Bearer [REDACTED]"},
      {"colon with a scheme", "passphrase: Basic abc", "passphrase: Basic [REDACTED]"},
      // JSON and YAML-ish fragments.
      {"JSON string value", R"({"user":"bob","token":"abc123"})",
       R"({"user":"bob","token":"[REDACTED]"})"},
      {"JSON number value", R"({"password": 12345})", R"({"password": [REDACTED]})"},
      {"single-quoted key", "'secret': value", "'secret': [REDACTED]"},
      {"key between unlike quotes", R"("secret': value)", R"("secret': [REDACTED])"},
      // Authorization headers.
      {"bearer header", "Authorization: Bearer eyJhbGciOi.abc", "Authorization: Bearer [REDACTED]"},
      {"basic header in quotes", "curl -H 'Authorization: Basic dXNlcjpwYXNz' https://h",
       "curl -H 'Authorization: Basic [REDACTED]' https://h"},
      {"header as JSON", R"({"Authorization": "Bearer abc.def"})",
       R"({"Authorization": "Bearer [REDACTED]"})"},
      {"lower-case header", "authorization=bearer abc", "authorization=bearer [REDACTED]"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the label tells which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(redact(c.in), c.want) << c.label;
  }
}

// Every keyword masks a value the patterns alone would only partly catch (punctuation inside).
TEST(Redact, EveryKeyword) {
  // The count and both ends of the list are pinned, so adding or removing a keyword means changing
  // this test as well.
  const auto& keywords = RedactionHook::keywords();
  ASSERT_EQ(keywords.size(), 15u);
  EXPECT_EQ(keywords.front(), "SUDO_PASSWORD_ENCODED=");
  EXPECT_EQ(keywords.back(), "--secret=");
  for (const auto& k : keywords) {
    // A bare value runs to the next blank, whatever punctuation it holds. With "--secret=" the
    // input "x --secret=ab,cd(ef);g next" must become "x --secret=[REDACTED] next".
    EXPECT_EQ(redact("x " + k + "ab,cd(ef);g next"), "x " + k + "[REDACTED] next") << k;
    // Here the keyword opens the text and the value holds a blank, which must not end it because
    // it is inside quotes.
    EXPECT_EQ(redact(k + "\"q 1\" next"), k + "\"[REDACTED]\" next") << k;
  }
}

// Unlike redact, maskKeyword matches the exact case, so "password=abc" stays as it is for the
// keyword "PASSWORD=". A keyword with nothing behind it still gets the mask, each occurrence is
// handled, and an empty keyword leaves the text alone.
TEST(MaskKeyword, Table) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"a PASSWORD=x y", "PASSWORD=", "a PASSWORD=[REDACTED] y"},
      {"PASSWORD=", "PASSWORD=", "PASSWORD=[REDACTED]"},
      {"PASSWORD= next", "PASSWORD=", "PASSWORD=[REDACTED] next"},
      {"PASSWORD=x\ty", "PASSWORD=", "PASSWORD=[REDACTED]\ty"},
      {R"(PASSWORD='a\'b' c)", "PASSWORD=", R"(PASSWORD='[REDACTED]' c)"},
      {R"(PASSWORD="abc)", "PASSWORD=", R"(PASSWORD="[REDACTED])"},
      {R"(PASSWORD="abc\)", "PASSWORD=", R"(PASSWORD="[REDACTED])"},
      {"PASSWORD=1 PASSWORD=2 z", "PASSWORD=", "PASSWORD=[REDACTED] PASSWORD=[REDACTED] z"},
      {"password=abc", "PASSWORD=", "password=abc"},
      {"PASSWORD=abc", "", "PASSWORD=abc"},
  };
  for (const auto& [in, keyword, want] : cases) {
    EXPECT_EQ(maskKeyword(in, keyword), want) << in;
  }
}

TEST(RedactedError, MasksTheTextAndKeepsTheCause) {
  Error cause("ssh: SSH_PASSWORD=hunter2 rejected", ErrorKind::Unauthorized);
  // wrap puts its text in front of the cause's, giving "upload failed: ssh: SSH_PASSWORD=hunter2
  // rejected", so the value to mask comes from the inner error.
  Error wrapped = cause.wrap("upload failed");
  Error masked = redactedError(wrapped);
  EXPECT_EQ(masked.message(), "upload failed: ssh: SSH_PASSWORD=[REDACTED] rejected");
  ASSERT_NE(masked.cause(), nullptr);
  // The cause of the masked error still carries the original wording; only the outer message is
  // masked.
  EXPECT_EQ(masked.cause()->message(), wrapped.message());
  EXPECT_TRUE(masked.is(ErrorKind::Unauthorized));
}

// The fields cover a string, an Error, a Stringer, a JSON string and a JSON number, since each
// takes its own form in the field's variant.
TEST(Fire, RedactsMessageAndFields) {
  Record r;
  r.message = "login password=abc";
  r.fields = {
      {"cmd", std::string("x --token=t0k")},
      {"error", Error("bad PASSWORD=pw", ErrorKind::Denied)},
      {"value", Stringer{[] { return std::string("secret=s3"); }}},
      {"json", Json("apikey=k")},
      {"count", Json(3)},
  };
  // Fire changes the record in place, so the checks below read the same r.
  Fire(RedactionHook::standard(), r);
  EXPECT_EQ(r.message, "login password=[REDACTED]");
  EXPECT_EQ(std::get<std::string>(r.fields[0].value), "x --token=[REDACTED]");
  const Error& e = std::get<Error>(r.fields[1].value);
  EXPECT_EQ(e.message(), "bad PASSWORD=[REDACTED]");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "bad PASSWORD=pw");
  EXPECT_TRUE(e.is(ErrorKind::Denied));
  // The Stringer has been evaluated and replaced by its masked text; std::get would throw if the
  // field still held the callable.
  EXPECT_EQ(std::get<std::string>(r.fields[2].value), "secret=[REDACTED]");
  // A JSON string stays JSON after masking, and the number in the next field passes through
  // unchanged.
  EXPECT_EQ(std::get<Json>(r.fields[3].value), Json("apikey=[REDACTED]"));
  EXPECT_EQ(std::get<Json>(r.fields[4].value), Json(3));
}

// ---------- records and writers ----------

TEST(FormatRecord, KeyValueAndTerminalLayouts) {
  Record r;
  r.level = Level::Warning;
  r.time = std::chrono::system_clock::now();
  // Expected lines are built from the same r.time, so they depend on neither the clock nor the
  // machine's time zone.
  const std::string ts = formatTimestamp(r.time);
  EXPECT_TRUE(
      std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << ts;

  // These punctuation characters need no quotes in a key=value line; a blank, as in the next
  // message, does.
  r.message = "plain-text_1.2/@^+";
  EXPECT_EQ(formatRecord(r, LineFormat::KeyValue),
            "time=\"" + ts + "\" level=warning msg=plain-text_1.2/@^+\n");
  // The trailing line break is escaped inside the quotes in the key=value layout, but dropped in
  // the terminal layouts, which leave the message unquoted.
  r.message = "two words\n";
  r.fields = {{"vm", std::string("vm-1")}, {"n", Json(2)}, {"err", Error("a b")}};
  EXPECT_EQ(formatRecord(r, LineFormat::KeyValue),
            "time=\"" + ts + "\" level=warning msg=\"two words\\n\" vm=vm-1 n=2 err=\"a b\"\n");
  EXPECT_EQ(formatRecord(r, LineFormat::Terminal),
            "WARN[" + ts + "] two words vm=vm-1 n=2 err=\"a b\"\n");
  r.fields.clear();
  r.level = Level::Error;
  // Only the four-letter level tag is coloured; the reset code comes before the timestamp.
  EXPECT_EQ(formatRecord(r, LineFormat::TerminalColour),
            "\x1b[31mERRO\x1b[0m[" + ts + "] two words\n");
  // An empty message is written as a bare msg= without quotes.
  r.message = "";
  r.level = Level::Trace;
  EXPECT_EQ(formatRecord(r, LineFormat::KeyValue), "time=\"" + ts + "\" level=trace msg=\n");
}

// Gives each test a fresh logger, console vector and folder. The sink writes into console, so
// console is declared before logger and therefore outlives it.
class LoggerTest : public ::testing::Test {
 protected:
  std::vector<std::string> console;
  // The sink copies each line into a string, because a string_view does not own its text.
  Logger logger{[this](std::string_view line) { console.emplace_back(line); },
                LineFormat::KeyValue};
  simtest::TempDir dir;
  fs::path file() const { return dir.path() / "c1-ns1-1700000000-support-bundle.log"; }
};

TEST_F(LoggerTest, ConsoleAtInfoFileAtTraceBothRedacted) {
  ASSERT_TRUE(logger.SetFilePath(file().string()).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  logger.log(Level::Info, R"(SUDO_PASSWORD="n0de pw" ok)");
  logger.log(Level::Debug, "debug token=abc");
  logger.log(Level::Trace, "trace line");
  // The line break at the end must come out escaped; written raw, it would add a fifth line to the
  // file.
  logger.log(Level::Fatal, "fatal line\n");

  // Of the four records only info and fatal reach the console at its default level, while the file
  // takes all four.
  ASSERT_EQ(console.size(), 2u);
  EXPECT_NE(console[0].find(R"(level=info msg="SUDO_PASSWORD=\"[REDACTED]\" ok")"),
            std::string::npos)
      << console[0];
  EXPECT_NE(console[1].find(R"(level=fatal msg="fatal line\n")"), std::string::npos);

  auto lines = fileLines(file());
  ASSERT_EQ(lines.size(), 4u);
  // regex_match has to cover the whole line, so leftovers of another record would fail it.
  const std::regex shape(R"(time="[^"]+" level=(info|debug|trace|fatal) msg=.*)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, shape)) << l;
  EXPECT_NE(lines[1].find(R"(level=debug msg="debug token=[REDACTED]")"), std::string::npos);
  EXPECT_NE(lines[2].find("level=trace msg=\"trace line\""), std::string::npos);
  for (const auto& l : lines) EXPECT_EQ(l.find("n0de pw"), std::string::npos) << l;
  EXPECT_EQ(lines[1].find("abc"), std::string::npos);

  // A raised console level lets debug through; the file is unaffected.
  logger.SetLevel(Level::Trace);
  logger.log(Level::Trace, "now visible");
  EXPECT_EQ(console.size(), 3u);
  EXPECT_EQ(fileLines(file()).size(), 5u);

  // No path: no more file lines.
  ASSERT_TRUE(logger.SetFilePath("").has_value());
  logger.log(Level::Error, "console only");
  EXPECT_EQ(fileLines(file()).size(), 5u);
  EXPECT_EQ(console.size(), 4u);
}

TEST_F(LoggerTest, AppendsToAnExistingFileAndReportsOpenFailures) {
  simtest::writeFile(file(), "earlier line\n");
  ASSERT_TRUE(logger.SetFilePath(file().string()).has_value());
  logger.log(Level::Info, "next");
  // Two lines, with the earlier one first, show that opening appends instead of truncating.
  auto lines = fileLines(file());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");

  // The parent folder does not exist and SetFilePath does not make it, so the open fails; the
  // error names the path and the system's reason.
  const std::string missing = (dir.path() / "no-such-dir" / "x.log").string();
  auto r = logger.SetFilePath(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "error opening log file: open " + missing + ": No such file or directory");
  // The console keeps working.
  logger.log(Level::Info, "still here");
  EXPECT_EQ(console.back().find("still here") != std::string::npos, true);
}

TEST_F(LoggerTest, ConcurrentRecordsAreWrittenWhole) {
  ASSERT_TRUE(logger.SetFilePath(file().string()).has_value());
  // Info records now stay off the console, so the workers' output goes to the file alone.
  logger.SetLevel(Level::Fatal);
  constexpr int kThreads = 4;
  constexpr int kRecords = 100;
  // Long lines make it more likely that interleaved writes would show up as a broken shape.
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the thread runs; the other captures are
    // references, which hold because the threads are joined in this scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        logger.log(Level::Info, fmt::format("worker {} record {} {}", t, i, payload));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = fileLines(file());
  // 4 threads with 100 records each must give exactly 400 lines, so a lost or split record changes
  // the count.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
  const std::regex shape(R"(time="[^"]+" level=info msg="worker \d record \d+ x{300}")");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, shape)) << l;
}

TEST(GenerateLogs, AppendsTheVmIdOfTheContext) {
  simtest::TempDir dir;
  const fs::path path = dir.path() / "run.log";
  ASSERT_TRUE(log::SetFilePath(path.string()).has_value());
  GenerateLogs("validating input kubeconfig...");
  // The id travels in the context under the key "vm_id" and is appended to the message as " vm_id:
  // vm-42"; a context without it adds nothing.
  Context ctx = Context::background().withValue("vm_id", "vm-42");
  GenerateLogsWithContext("UPLOAD FILES STARTED", ctx);
  GenerateLogsWithContext("no id", Context::background());
  // The error becomes a field of its own beside the message, and its text is masked as well.
  log::WithError(Error("dial failed: password=pw1")).Errorf("upload failed");
  // Detaches the shared logger from the file before the folder goes away, so later tests in this
  // process do not log to it.
  ASSERT_TRUE(log::SetFilePath("").has_value());

  auto lines = fileLines(path);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find(R"(msg="Generate logs validating input kubeconfig...")"),
            std::string::npos);
  EXPECT_NE(lines[1].find(R"(msg="Generate logs UPLOAD FILES STARTED vm_id: vm-42")"),
            std::string::npos);
  EXPECT_NE(lines[2].find(R"(msg="Generate logs no id")"), std::string::npos);
  EXPECT_NE(
      lines[3].find(R"(level=error msg="upload failed" error="dial failed: password=[REDACTED]")"),
      std::string::npos)
      << lines[3];
}

}  // namespace
}  // namespace brevik::bundle
