// What both simulators share: the command-line loop, the port parser and the counted fault rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simkit/command_line.hpp"
#include "simkit/counted_rules.hpp"

namespace simkit {
namespace {

TEST(CommandLineTest, FlagsValuesTogglesAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    // What parse() should return: no value means the program goes on, 0 means help was printed,
    // and 2 means the command line was refused.
    std::optional<int> status;
    std::string dir;  // what --dir set
    bool bare;        // whether --bare was given
    std::vector<std::string> seeds;
  } cases[] = {
      {{"--dir", "/d", "--seed", "a", "--seed=b", "--bare"}, std::nullopt, "/d", true, {"a", "b"}},
      {{"--dir=/d=x"}, std::nullopt, "/d=x", false, {}},
      {{"--help", "--dir", "/d"}, 0, "", false, {}},
      {{"-h"}, 0, "", false, {}},
      {{"--dir"}, 2, "", false, {}},                         // needs a value
      {{"--nope", "x"}, 2, "", false, {}},                   // unknown flag
      {{"--bare=1"}, 2, "", false, {}},                      // a toggle takes no value
      {{"--seed", "bad", "--dir", "/d"}, 2, "", false, {}},  // refused by its handler
  };
  for (const auto& c : cases) {
    std::string label;
    // The rows have no names, so the joined arguments identify the failing one.
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    std::string dir;
    bool bare = false;
    std::vector<std::string> seeds;
    // A fresh CommandLine and fresh targets for each row keep one row's flags out of the next. The
    // handlers hold references to these locals, which are declared first and so outlive the
    // parser.
    CommandLine cl("sim", "usage: sim\n");
    cl.value("--dir", [&](const std::string& v) -> Refusal {
      dir = v;
      return Accepted();
    });
    cl.value("--seed", [&](const std::string& v) -> Refusal {
      // A handler refuses a value by returning the message and takes it by returning Accepted().
      // The refused value is not stored.
      if (v == "bad") return "invalid --seed bad";
      seeds.push_back(v);
      return Accepted();
    });
    cl.toggle("--bare", [&] { bare = true; });
    // argv points into the strings of c.args, which live through the call. No null pointer closes
    // the array, so the count passed to parse() is the only mark of its end.
    std::vector<char*> argv = {const_cast<char*>("sim")};
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto status = cl.parse(static_cast<int>(argv.size()), argv.data());
    // Both captures must end before the checks below, or gtest's own failure messages would be
    // swallowed with the captured output.
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    // Help that was asked for goes to stdout, while a refusal goes to stderr with the program's
    // name in front and the usage text after it.
    if (status == 0) EXPECT_EQ(out, "usage: sim\n");
    if (status == 2)
      EXPECT_TRUE(err.starts_with("sim: ") && err.ends_with("\nusage: sim\n")) << err;
    // The targets are compared only when parsing succeeded, because handlers may already have run
    // before a later argument stops the parse.
    if (!status) {
      EXPECT_EQ(dir, c.dir);
      EXPECT_EQ(bare, c.bare);
      EXPECT_EQ(seeds, c.seeds);
    }
  }
}

TEST(CommandLineTest, RefusalsNameTheFlag) {
  CommandLine cl("sim", "usage: sim\n");
  cl.value("--dir", [](const std::string&) { return Accepted(); });
  // The stray "1" after the unknown flag must not change the message, which names the flag alone.
  const char* unknown[] = {"sim", "--port", "1"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(cl.parse(3, const_cast<char**>(unknown)), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "sim: unknown flag --port\nusage: sim\n");
  const char* missing[] = {"sim", "--dir"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(cl.parse(2, const_cast<char**>(missing)), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "sim: flag --dir needs a value\nusage: sim\n");
}

TEST(CommandLineTest, Ports) {
  // Port 0 is valid, so failure needs a value of its own, and parsePort() returns an empty
  // optional for it.
  EXPECT_EQ(parsePort("0"), 0);
  EXPECT_EQ(parsePort("65535"), 65535);
  // The whole text must be a number from 0 to 65535: a sign, a leading space or trailing letters
  // refuse it, as does 65536, one past the range.
  for (const char* bad : {"", "-1", "65536", "80x", " 80"})
    EXPECT_EQ(parsePort(bad), std::nullopt) << bad;
}

// The least that CountedRules needs here: count is the number of firings left, and a negative
// count means no limit.
struct Rule {
  std::string name;
  long count = -1;
};

TEST(CountedRulesTest, FirstMatchWithFiringsLeftIsUsedUp) {
  CountedRules<Rule> rules;
  rules.add({"a", 2});
  rules.add({"b", -1});
  std::vector<std::string> fired;
  for (int i = 0; i < 4; ++i) {
    // The predicate accepts every rule, so order and counts alone decide. Rule a starts at 2 and
    // is returned with the count after the firing, 1 and then 0. After that b takes over and stays
    // at -1.
    auto hit = rules.fire([](const Rule&) { return true; });
    ASSERT_TRUE(hit);
    fired.push_back(hit->name + ":" + std::to_string(hit->count));
  }
  EXPECT_EQ(fired, (std::vector<std::string>{"a:1", "a:0", "b:-1", "b:-1"}));
  // A used-up rule no longer fires even when the predicate matches it.
  EXPECT_FALSE(rules.fire([](const Rule& r) { return r.name == "a"; }));
  std::vector<std::string> left;
  rules.forEachLeft([&](const Rule& r) { left.push_back(r.name); });
  EXPECT_EQ(left, std::vector<std::string>{"b"});

  // A scan can use several rules at once; skipped ones keep their firings.
  rules.add({"c", 1});
  using Verdict = CountedRules<Rule>::Verdict;
  std::vector<std::string> seen;
  // The used-up a is not offered to the scan. FireAndGoOn on b lets the scan reach c, and Skip
  // leaves c its single firing, which the fire() below then uses.
  rules.scan([&](Rule& r) {
    seen.push_back(r.name);
    return r.name == "b" ? Verdict::FireAndGoOn : Verdict::Skip;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(rules.fire([](const Rule& r) { return r.name == "c"; }));
  rules.clear();
  EXPECT_TRUE(rules.empty());
}

}  // namespace
}  // namespace simkit
