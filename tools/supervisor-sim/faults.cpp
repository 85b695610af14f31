/*
 * Turns a fault specification into a rule and picks the fault to apply to each request. parseFault
 * reads settings left to right into one FaultRule and fails on the first bad one. FaultSet keeps
 * the rules, and decide scans them for a verb and path, adding up delays until a rule with an
 * action settles the result. With no such rule the action stays None, though a delay may still be
 * set.
 */
#include "faults.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>

#include "util/duration.hpp"
#include "util/text.hpp"

namespace sim {

using brevik::ErrorKind;
using brevik::fail;
using brevik::Result;

namespace {

// A glob as an RE2 pattern: '*' any run of characters, '?' one, everything else literal.
std::string globToRegex(std::string_view glob) {
  std::string out;
  for (char c : glob) {
    if (c == '*') {
      out += ".*";
    } else if (c == '?') {
      out += ".";
    } else {
      // Quoting keeps regex characters literal, so the dots in cluster.x-k8s.io match only dots.
      out += RE2::QuoteMeta(std::string(1, c));
    }
  }
  return out;
}

template <class T>
bool parseNumber(std::string_view s, T& out) {
  // The whole text must be consumed: "5x", an empty text and an overflowing number all fail, and
  // an unsigned T also refuses "-1".
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// When several actions are given, the last one parsed sets the action: "status=500,drop" yields
// Drop.
Result<FaultRule> parseFault(std::string_view spec) {
  FaultRule r;
  r.spec = std::string(spec);
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("invalid fault {}: {}", brevik::text::quote(spec), why),
                ErrorKind::Invalid);
  };
  std::string_view rest = spec;
  while (!rest.empty()) {
    // Splitting comes before any value is looked at, so a path pattern, even a regular expression,
    // cannot contain a comma. A setting without '=' has npos as eq, which makes the whole item the
    // key, as with a bare "drop".
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    size_t eq = item.find('=');
    std::string key(brevik::text::trimSpace(item.substr(0, eq)));
    if (key == "deny") {
      // The message runs to the end of the spec.
      std::string_view msg = eq == std::string_view::npos ? "" : rest.substr(rest.find('=') + 1);
      // The message was cut from rest, not item, so its commas survive; it is not trimmed, and the
      // break stops later text from being read as settings.
      r.action = FaultAction::Deny;
      r.message = std::string(msg);
      if (r.message.empty()) return bad("deny needs a message");
      break;
    }
    std::string value(eq == std::string_view::npos ? ""
                                                   : brevik::text::trimSpace(item.substr(eq + 1)));
    if (key == "verb") {
      r.verb = brevik::text::toUpper(value);
    } else if (key == "path") {
      r.pathPattern = value;
      std::string re = !value.empty() && value[0] == '~' ? value.substr(1) : globToRegex(value);
      // Compiled once here and shared by copies of the rule; Quiet keeps RE2 from logging a bad
      // pattern, which is returned as an error instead.
      r.pathRe = std::make_shared<re2::RE2>(re, RE2::Quiet);
      if (!r.pathRe->ok()) return bad(fmt::format("bad path pattern: {}", r.pathRe->error()));
    } else if (key == "status") {
      if (!parseNumber(value, r.status) || r.status < 100 || r.status > 599)
        return bad("status must be an HTTP code");
      r.action = FaultAction::Status;
    } else if (key == "retry-after") {
      if (!parseNumber(value, r.retryAfter) || r.retryAfter < 0)
        return bad("retry-after must be a number of seconds");
    } else if (key == "drop" || (key == "action" && value == "drop")) {
      r.action = FaultAction::Drop;
    } else if (key == "truncate") {
      if (!parseNumber(value, r.truncateAt)) return bad("truncate must be a byte count");
      r.action = FaultAction::Truncate;
    } else if (key == "delay") {
      auto d = brevik::parseDuration(value);
      if (!d || d->count() < 0) return bad("delay must be a duration such as 2s");
      r.delay = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    } else if (key == "count") {
      if (!parseNumber(value, r.count) || r.count < 0) return bad("count must be a whole number");
    } else if (key == "rate") {
      try {
        // stod accepts a numeric prefix, so comparing used with the length rejects "0.3x"; texts
        // with no number throw and end in the same error.
        size_t used = 0;
        r.rate = std::stod(value, &used);
        if (used != value.size() || r.rate < 0 || r.rate > 1)
          return bad("rate must be within 0..1");
      } catch (const std::exception&) {
        return bad("rate must be within 0..1");
      }
    } else if (key == "webhook") {
      r.webhook = value;
    } else {
      return bad(fmt::format("unknown setting {}", brevik::text::quote(key)));
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // A delay counts as enough by itself, but "retry-after=2" or "count=1" alone is refused.
  if (r.action == FaultAction::None && r.delay.count() == 0)
    return bad("no action (status=, drop, delay=, truncate= or deny=)");
  return r;
}

void FaultSet::add(FaultRule rule) {
  rules_.add(std::move(rule));
}

void FaultSet::clear() {
  rules_.clear();
}

bool FaultSet::empty() const {
  return rules_.empty();
}

// The verb comparison is exact; parseFault upper-cases the rule's side, so callers must pass
// "GET", not "get".
FaultDecision FaultSet::decide(std::string_view verb, std::string_view path) {
  using Verdict = simkit::CountedRules<FaultRule>::Verdict;
  FaultDecision d;
  rules_.scan([&](FaultRule& r) {
    if (!r.verb.empty() && r.verb != verb) return Verdict::Skip;
    if (r.pathRe && !RE2::FullMatch(re2::StringPiece(path.data(), path.size()), *r.pathRe))
      return Verdict::Skip;
    if (r.rate < 1.0) {
      // A fixed low-discrepancy sequence: the same requests fire on every run.
      double x = static_cast<double>((++draw_ * 0x9E3779B97F4A7C15ULL) >> 11) / 9007199254740992.0;
      // Draws start at about 0.618, 0.236, 0.854, 0.472, 0.090, so rate=0.3 fires on the second
      // and fifth. The counter is shared by the rules and advances only after verb and path match,
      // so unrelated requests do not shift the sequence.
      if (x >= r.rate) return Verdict::Skip;
    }
    // Added before the action check, so a delay=2s rule followed by a matching status=503 rule
    // gives a 503 after two seconds.
    d.delay += r.delay;
    if (r.action == FaultAction::None) return Verdict::FireAndGoOn;
    d.action = r.action;
    d.status = r.status;
    d.retryAfter = r.retryAfter;
    d.truncateAt = r.truncateAt;
    if (r.action == FaultAction::Deny)
      d.message = fmt::format("admission webhook {} denied the request: {}",
                              brevik::text::quote(r.webhook), r.message);
    return Verdict::Fire;
  });
  return d;
}

}  // namespace sim
