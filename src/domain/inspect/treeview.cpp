/*
 * Turns an object tree into the text of a six-column console table. A Renderer walks the tree
 * depth first from the root, appending a row per node, then its condition rows if the node is
 * marked for them, then its sorted children. Along the way it passes down a raw prefix that
 * records, level by level, whether the branch was the last one; treePrefix converts this into the
 * lines actually drawn. Ages are measured against one `now` handed in by the caller, so the rows
 * of a table agree with each other.
 */
#include "inspect/treeview.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "inspect/age.hpp"
#include "inspect/conditions.hpp"
#include "inspect/console_table.hpp"
#include "util/text.hpp"

namespace brevik::inspect {
namespace {

// These four pieces are each two columns wide on screen but differ in bytes, so swapping one for
// another keeps the columns aligned while code that cuts them has to use size().
constexpr std::string_view kFirstElement = "├─";
constexpr std::string_view kLastElement = "└─";
constexpr std::string_view kPipe = "│ ";
constexpr std::string_view kFiller = "  ";
constexpr std::string_view kConditionIndent = "          ";
constexpr size_t kMaxMessageBytes = 100;

// Condition types for which "True" is the bad state.
bool negativePolarity(std::string_view type) {
  // A type not listed here counts as positive, so its "True" is painted green.
  static constexpr std::string_view kNegative[] = {"Paused",    "Deleting",        "RollingOut",
                                                   "ScalingUp", "ScalingDown",     "Remediating",
                                                   "Updating",  "UpdatesAvailable"};
  return std::find(std::begin(kNegative), std::end(kNegative), type) != std::end(kNegative);
}

// Replaces every occurrence of `from` in the text before its last `from.size()` bytes.
std::string replaceAllButLast(std::string_view s, std::string_view from, std::string_view to) {
  // The text has to be at least as long as `from`, or the subtraction wraps around; treePrefix
  // ensures this by testing ends_with first.
  const std::string head =
      text::replaceAll(std::string(s.substr(0, s.size() - from.size())), from, to);
  return head + std::string(s.substr(s.size() - from.size()));
}

// The message cut to its first 100 bytes (never inside a character) with " ..." behind.
std::string cutMessage(const std::string& message) {
  if (message.size() <= kMaxMessageBytes) return message;
  // message[end] is the first byte left out. If it continues a UTF-8 character, the cut moves back
  // to that character's start: a two-byte character at bytes 99 and 100 is dropped whole and 99
  // bytes remain.
  size_t end = kMaxMessageBytes;
  while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xc0) == 0x80) --end;
  return fmt::format("{} ...", message.substr(0, end));
}

std::string age(const std::string& lastTransitionTime, std::chrono::system_clock::time_point now) {
  auto when = parseTime(lastTransitionTime);
  // A time that cannot be parsed leaves the SINCE cell empty.
  if (!when) return "";
  return formatAgeSince(*when, now);
}

// Text from the server as the terminal may show it (no control characters of its own).
std::string safe(std::string_view s) { return text::terminalSafe(s); }

using Painter = std::string (*)(std::string_view);

// The colour of a V1Beta1 condition by status and severity.
Painter v1beta1Colour(const kube::Condition& c) {
  if (c.status == "True") return &color::green;
  if (c.status == "False" || c.status == "Unknown") {
    // Severity only matters for False and Unknown; any value besides Error and Warning, including
    // none, gives white.
    if (c.severity == "Error") return &color::red;
    if (c.severity == "Warning") return &color::yellow;
    return &color::white;
  }
  return &color::grey;
}

// The colour of a current condition by status and the polarity of its type.
Painter currentColour(const kube::Condition& c) {
  // For a type such as Deleting the colours swap: True is red and False is green. Unknown is
  // yellow for either polarity.
  const bool negative = negativePolarity(c.type);
  if (c.status == "True") return negative ? &color::red : &color::green;
  if (c.status == "False") return negative ? &color::green : &color::red;
  if (c.status == "Unknown") return &color::yellow;
  return &color::grey;
}

// Serves a single rendering: rows pile up in table_, so a second render() on the same object would
// append the tree again. The tree is held by reference and has to outlive it.
class Renderer {
 public:
  Renderer(const ObjectTree& tree, std::chrono::system_clock::time_point now)
      : tree_(tree),
        now_(now),
        table_({"NAME", "READY", "SEVERITY", "REASON", "SINCE", "MESSAGE"}) {}

  std::string render() {
    addObject(*tree_.GetRoot(), "");
    return table_.render();
  }

 private:
  // `prefix` is the raw form, not the drawn one, because the children extend it and treePrefix
  // needs to see the branch chosen at each level. Without a V1Beta1 Ready condition the cells
  // after the name stay empty, except for a group's message.
  void addObject(const TreeObject& obj, const std::string& prefix) {
    Painter paint = &color::grey;
    std::string status, severity, reason, since, message;
    if (auto ready = GetV1Beta1ReadyCondition(obj)) {
      paint = v1beta1Colour(*ready);
      status = safe(ready->status);
      severity = safe(ready->severity);
      reason = safe(ready->reason);
      since = age(ready->lastTransitionTime, now_);
      // Cutting comes before escaping, so the limit counts bytes of the server's text.
      message = safe(cutMessage(ready->message));
    }

    std::string display = nameText(obj);
    if (IsGroupObject(obj)) {
      display = color::paint(display, {color::Code::White, color::Code::Bold});
      // A group's member list replaces any condition message. Three members give "See m-1, m-2,
      // ..." and two give "See m-1, m-2".
      auto items = text::split(GetGroupItems(obj), ", ");
      if (items.size() > 2) {
        message =
            color::grey(safe(fmt::format("See {}, ...", text::join({items[0], items[1]}, ", "))));
      } else {
        message = color::grey(safe(fmt::format("See {}", text::join(items, ", "))));
      }
    }
    if (!obj.deletionTimestamp().empty()) {
      display = fmt::format("{} {}", color::red("!! DELETED !!"), display);
    }
    table_.append({fmt::format("{}{}", color::grey(treePrefix(prefix)), display), paint(status),
                   paint(severity), paint(reason), since, message});

    auto children = tree_.GetObjectsByParent(obj.uid());
    if (IsShowConditionsObject(obj)) {
      // With children below, a pipe runs past the condition rows to reach them; without any,
      // blanks take its place so that no line hangs loose.
      addConditions(obj, prefix, children.empty() ? kFiller : kPipe);
    }

    // Names are built once per child as sort keys. Two groups of equal size have the same text,
    // such as "2 Machines...", and are then ordered by their object names.
    std::vector<std::pair<std::string, ObjectPtr>> sorted;
    sorted.reserve(children.size());
    for (auto& c : children) sorted.emplace_back(nameText(*c), c);
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return a.second->name() < b.second->name();
    });
    for (size_t i = 0; i < sorted.size(); ++i) {
      const bool last = i + 1 == sorted.size();
      addObject(*sorted[i].second, prefix + std::string(last ? kLastElement : kFirstElement));
    }
  }

  void addConditions(const TreeObject& obj, const std::string& prefix, std::string_view connector) {
    const std::string base = prefix + std::string(connector) + std::string(kConditionIndent);
    if (tree_.options().V1Beta1) {
      auto conditions = v1beta1Conditions(obj);
      // Ready already fills the object's own row, so it is not listed again.
      std::erase_if(conditions, [](const kube::Condition& c) { return c.type == "Ready"; });
      std::stable_sort(conditions.begin(), conditions.end(),
                       [](const auto& a, const auto& b) { return a.type < b.type; });
      for (size_t i = 0; i < conditions.size(); ++i) {
        const auto& c = conditions[i];
        const bool last = i + 1 == conditions.size();
        const std::string p = treePrefix(base + std::string(last ? kLastElement : kFirstElement));
        Painter paint = v1beta1Colour(c);
        table_.append({fmt::format("{}{}", color::grey(p), color::cyan(safe(c.type))),
                       paint(safe(c.status)), paint(safe(c.severity)), paint(safe(c.reason)),
                       age(c.lastTransitionTime, now_), safe(cutMessage(c.message))});
      }
      return;
    }
    // The order is the one currentConditions delivers. SEVERITY stays blank in these rows, and
    // messages are shown in full, line by line, instead of being cut.
    const auto conditions = currentConditions(obj);
    for (size_t i = 0; i < conditions.size(); ++i) {
      const auto& c = conditions[i];
      const bool last = i + 1 == conditions.size();
      const std::string p = treePrefix(base + std::string(last ? kLastElement : kFirstElement));
      Painter paint = currentColour(c);
      // lines.front() below relies on the split giving at least one part, even for an empty
      // message.
      const auto lines = text::split(c.message, "\n");
      table_.append({fmt::format("{}{}", color::grey(p), color::cyan(safe(c.type))),
                     paint(safe(c.status)), "", paint(safe(c.reason)),
                     age(c.lastTransitionTime, now_), safe(lines.front())});
      // Further message lines get rows of their own, with a prefix that continues the tree lines
      // but draws no new branch.
      for (size_t l = 1; l < lines.size(); ++l) {
        table_.append({color::grey(multiLinePrefix(p)), "", "", "", "", safe(lines[l])});
      }
    }
  }

  const ObjectTree& tree_;
  std::chrono::system_clock::time_point now_;
  ConsoleTable table_;
};

}  // namespace

std::string renderTreeView(const ObjectTree& tree, std::chrono::system_clock::time_point now) {
  return Renderer(tree, now).render();
}

// Only the final element may stay a branch; earlier ones become a pipe, if more siblings follow at
// that level, or blanks. The raw "├─└─├─" first turns into "│ └─├─" and then into "│   ├─".
std::string treePrefix(std::string_view raw) {
  std::string s(raw);
  if (s.ends_with(kFirstElement)) {
    s = replaceAllButLast(s, kFirstElement, kPipe);
  } else {
    s = text::replaceAll(s, kFirstElement, kPipe);
  }
  if (s.ends_with(kLastElement)) {
    s = replaceAllButLast(s, kLastElement, kFiller);
  } else {
    s = text::replaceAll(s, kLastElement, kFiller);
  }
  return s;
}

// Expects the output of treePrefix: "│ ├─" becomes "│ │ ", since a sibling follows, and "│ └─"
// becomes "│ ". The "?" is for a prefix that ends in neither branch, which addConditions does not
// pass.
std::string multiLinePrefix(std::string_view prefix) {
  if (prefix.ends_with(kFirstElement)) {
    return std::string(prefix.substr(0, prefix.size() - kFirstElement.size())) + std::string(kPipe);
  }
  if (prefix.ends_with(kLastElement)) {
    return std::string(prefix.substr(0, prefix.size() - kLastElement.size()));
  }
  return "?";
}

std::string nameText(const TreeObject& obj) {
  // Groups are virtual objects too, so this test has to come before the next one, or the generated
  // group name would be shown instead of the member count.
  if (IsGroupObject(obj)) {
    return fmt::format("{} Machines...", text::split(GetGroupItems(obj), ", ").size());
  }
  if (IsVirtualObject(obj)) return safe(obj.name());
  std::string out = fmt::format("{}/{}", safe(obj.kind()), color::bold(safe(obj.name())));
  if (auto meta = GetMetaName(obj); !meta.empty()) {
    out = fmt::format("{} - {}", safe(meta), color::grey(out));
  }
  return out;
}

}  // namespace brevik::inspect
