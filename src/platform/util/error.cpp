/*
 * Builds error trees and answers questions about them. Wrapping moves or copies an error into a
 * shared, immutable cause, and join() keeps several side by side; message(), kind() and is() then
 * recurse through causes and members. The shape tag decides how text_ is used when the message is
 * put together, so a new shape needs its own branch there.
 */
#include "util/error.hpp"

namespace brevik {

std::string_view errorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::None: return "none";
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::AlreadyExists: return "already exists";
    case ErrorKind::Conflict: return "conflict";
    case ErrorKind::Denied: return "denied";
    case ErrorKind::Unauthorized: return "unauthorized";
    case ErrorKind::Forbidden: return "forbidden";
    case ErrorKind::Invalid: return "invalid";
    case ErrorKind::BadRequest: return "bad request";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::Unavailable: return "unavailable";
    case ErrorKind::Aborted: return "aborted";
    case ErrorKind::Canceled: return "canceled";
    case ErrorKind::Io: return "i/o";
    case ErrorKind::Internal: return "internal";
  }
  return "unknown";
}

Error::Error(std::string text, ErrorKind kind) : text_(std::move(text)), kind_(kind) {}

Error Error::of(const Sentinel& sentinel, ErrorKind kind) {
  Error e(std::string(sentinel.text), kind);
  // The address is the identity, so the sentinel must outlive the errors that point to it.
  e.sentinel_ = &sentinel;
  return e;
}

Error Error::withCause(std::string text, Error cause) {
  // The outer layer has no kind of its own, so kind() answers with that of the cause.
  Error e;
  e.shape_ = Shape::Whole;
  e.text_ = std::move(text);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::join(std::vector<Error> errors, std::string_view separator) {
  // An empty list still makes a joined error, whose message is empty.
  if (errors.size() == 1) return std::move(errors.front());
  Error e;
  e.shape_ = Shape::Joined;
  e.text_ = std::string(separator);
  e.members_ = std::move(errors);
  return e;
}

// The copy is a temporary, which selects the && overload; this error stays as it was.
Error Error::wrap(std::string_view context) const& { return Error(*this).wrap(context); }

Error Error::wrap(std::string_view context) && {
  Error e;
  e.shape_ = Shape::Prefix;
  e.text_ = std::string(context);
  e.cause_ = std::make_shared<const Error>(std::move(*this));
  return e;
}

Error Error::withKind(ErrorKind kind) && {
  kind_ = kind;
  return std::move(*this);
}

std::string Error::message() const {
  switch (shape_) {
    case Shape::Leaf:
    case Shape::Whole:
      return text_;
    case Shape::Prefix:
      return text_ + ": " + (cause_ ? cause_->message() : std::string());
    case Shape::Joined: {
      std::string out;
      for (size_t i = 0; i < members_.size(); ++i) {
        if (i) out += text_;
        out += members_[i].message();
      }
      return out;
    }
  }
  return text_;
}

ErrorKind Error::kind() const {
  // Outer layers win: a NotFound error wrapped and then given Timeout reports Timeout here, while
  // is(ErrorKind::NotFound) still holds.
  if (kind_ != ErrorKind::None) return kind_;
  if (cause_) {
    if (auto k = cause_->kind(); k != ErrorKind::None) return k;
  }
  for (const auto& m : members_) {
    if (auto k = m.kind(); k != ErrorKind::None) return k;
  }
  return ErrorKind::None;
}

bool Error::is(ErrorKind kind) const {
  if (kind_ == kind) return true;
  if (cause_ && cause_->is(kind)) return true;
  for (const auto& m : members_) {
    if (m.is(kind)) return true;
  }
  return false;
}

bool Error::is(const Sentinel& sentinel) const {
  if (sentinel_ == &sentinel) return true;
  if (cause_ && cause_->is(sentinel)) return true;
  for (const auto& m : members_) {
    if (m.is(sentinel)) return true;
  }
  return false;
}

const Error& Error::root() const {
  // Follows causes alone, so the walk ends at a joined error and doesn't enter its members.
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

}  // namespace brevik
