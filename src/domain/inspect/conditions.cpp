/*
 * Reads the two condition lists of a tree object, picks single conditions out of them by type,
 * compares conditions, and turns time texts into time points. The named getters build the list
 * afresh from the object's raw JSON and take the first entry of the wanted type, so no state is
 * kept between calls. The time parser does not depend on the rest and reports bad input as an
 * absent value.
 */
#include "inspect/conditions.hpp"

#include <cctype>
#include <ctime>

#include "inspect/tree.hpp"
#include "util/timestamp.hpp"

namespace brevik::inspect {
namespace {

std::vector<kube::Condition> conditionsAt(const TreeObject& obj, std::string_view path) {
  return kube::conditionsAt(obj.raw(), path);
}

// The first entry wins when a type occurs twice. The condition is returned as a copy, so it
// outlives the temporary list that the getters pass in.
std::optional<kube::Condition> find(const std::vector<kube::Condition>& list,
                                    std::string_view type) {
  for (const auto& c : list) {
    if (c.type == type) return c;
  }
  return std::nullopt;
}

// Digits at s[pos, pos+n) as a number; -1 when any is not a digit.
int digits(std::string_view s, size_t pos, size_t n) {
  // A text that ends early gives -1 here instead of a read past its end.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::vector<kube::Condition> currentConditions(const TreeObject& obj) {
  return conditionsAt(obj, "status.conditions");
}

std::vector<kube::Condition> v1beta1Conditions(const TreeObject& obj) {
  return conditionsAt(obj, "status.deprecated.v1beta1.conditions");
}

std::optional<kube::Condition> GetReadyCondition(const TreeObject& obj) {
  return find(currentConditions(obj), "Ready");
}

std::optional<kube::Condition> GetAvailableCondition(const TreeObject& obj) {
  return find(currentConditions(obj), "Available");
}

std::optional<kube::Condition> GetMachineUpToDateCondition(const TreeObject& obj) {
  // Decided by how the object was read: an untyped object yields nothing even if it carries an
  // UpToDate condition.
  if (obj.sort() == ObjectSort::Untyped) return std::nullopt;
  return find(currentConditions(obj), "UpToDate");
}

std::optional<kube::Condition> GetV1Beta1ReadyCondition(const TreeObject& obj) {
  return find(v1beta1Conditions(obj), "Ready");
}

bool sameCondition(const std::optional<kube::Condition>& a,
                   const std::optional<kube::Condition>& b) {
  if (!a || !b) return !a && !b;
  return a->status == b->status && a->reason == b->reason;
}

bool sameV1Beta1Condition(const std::optional<kube::Condition>& a,
                          const std::optional<kube::Condition>& b) {
  if (!a || !b) return !a && !b;
  return a->status == b->status && a->severity == b->severity && a->reason == b->reason;
}

std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // A second of 60 passes as a leap second and runs over in the sum below: 23:59:60 becomes
  // 00:00:00 of the next day.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  size_t pos = 19;
  std::chrono::nanoseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // The first digit counts 100 ms in nanoseconds, each next one a tenth of that: ".25" gives
    // 200,000,000 + 50,000,000. After nine digits the scale is 0, so further digits are accepted
    // but add nothing.
    long long scale = 100'000'000;
    const size_t start = pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      fraction += std::chrono::nanoseconds((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offsetSeconds = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (oh < 0 || om < 0 || pos + 3 >= s.size() || s[pos + 3] != ':') return std::nullopt;
    offsetSeconds = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year),
                           std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // Turns down days that the range check lets pass, such as 31 April.
  if (!ymd.ok()) return std::nullopt;
  // Local time minus its offset is UTC: 12:00:00+02:00 has an offset of 7200 seconds and becomes
  // 10:00:00.
  const sys_seconds tp =
      sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - seconds(offsetSeconds);
  return toSystemTime(tp, fraction);
}

}  // namespace brevik::inspect
