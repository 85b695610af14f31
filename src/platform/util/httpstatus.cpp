/*
 * Maps an HTTP status to an error kind: exact codes are settled in the switch, and the rest fall
 * through to a range test and a default.
 */
#include "util/httpstatus.hpp"

namespace brevik {

ErrorKind httpStatusKind(long status, HttpDialect dialect, std::string_view reason) {
  const bool kubernetes = dialect == HttpDialect::Kubernetes;
  switch (status) {
    case 400:
      return ErrorKind::BadRequest;
    case 401:
      return ErrorKind::Unauthorized;
    case 403:
      return ErrorKind::Forbidden;
    case 404:
      return ErrorKind::NotFound;
    case 409:
      return kubernetes && reason == "AlreadyExists" ? ErrorKind::AlreadyExists
                                                     : ErrorKind::Conflict;
    case 410:
      if (kubernetes) return ErrorKind::NotFound;
      break;
    case 422:
      if (kubernetes) return ErrorKind::Invalid;
      break;
    case 504:
      return ErrorKind::Timeout;
    default:
      break;
  }
  // 504 has already returned Timeout, so it does not count as Unavailable here. A plain server's
  // 410 or 422 gets past this test and ends as Internal.
  if (status == 408 || status == 429 || status >= 500) return ErrorKind::Unavailable;
  return ErrorKind::Internal;
}

}  // namespace brevik
