/*
 * Implements the lookups, response builders and query decoding behind the plain HTTP records.
 * parseQuery splits the raw text and passes each part through urlDecode; the lookups then read the
 * resulting maps and give an empty string for an absent name.
 */
#include "http.hpp"

#include <strings.h>

namespace sim {

// Ordering without case makes "Retry-After" and "retry-after" the same key in the header map.
bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// An absent parameter and one given as "a=" both return ""; hasParam tells them apart.
std::string HttpRequest::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

bool HttpRequest::hasParam(std::string_view name) const {
  return params.find(std::string(name)) != params.end();
}

std::string HttpRequest::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

HttpResponse HttpResponse::json(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Pieces take precedence over body, and the memory they view must still be alive here.
std::string HttpResponse::joinedBody() const {
  if (pieces.empty()) return body;
  std::string out;
  for (auto p : pieces) out += p;
  return out;
}

HttpResponse HttpResponse::text(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

std::string urlDecode(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both hex digits are checked first, so stoi cannot throw; a malformed escape such as "%zz" or
    // a trailing "%4" is copied unchanged.
    if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (c == '+' && query) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::multimap<std::string, std::string> parseQuery(std::string_view raw) {
  std::multimap<std::string, std::string> out;
  size_t pos = 0;
  // A trailing '&' leaves pos equal to the size, where substr still yields an empty part that is
  // skipped.
  while (pos <= raw.size() && !raw.empty()) {
    size_t amp = raw.find('&', pos);
    std::string_view part = raw.substr(pos, amp == std::string_view::npos ? raw.npos : amp - pos);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        out.emplace(urlDecode(part, true), "");
      } else {
        // Decoding after the split keeps escaped separators in the value: "a=1%262" gives "1&2".
        // Only the first '=' separates, so "a=b=c" gives "b=c".
        out.emplace(urlDecode(part.substr(0, eq), true), urlDecode(part.substr(eq + 1), true));
      }
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

}  // namespace sim
