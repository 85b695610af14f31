/*
 * Feeds HTTP status codes to httpStatusKind under both dialects and compares the error kind each
 * one yields. One table holds both expectations side by side, so a row also shows whether the
 * dialects agree.
 */
#include "util/httpstatus.hpp"

#include <gtest/gtest.h>

namespace brevik {
namespace {

// The two dialects agree but for what a Kubernetes API server gives 409, 410 and 422.
TEST(HttpStatusKind, MapsEachStatusInBothDialects) {
  // reason is the machine-readable word that can accompany a status. It matters only for 409 in
  // the Kubernetes dialect: "AlreadyExists" gives its own kind, while an empty reason or
  // "Conflict" gives Conflict. The plain dialect gives Conflict for all three.
  struct Case {
    long status;
    std::string_view reason;
    ErrorKind plain, kubernetes;
  } cases[] = {
      {400, "", ErrorKind::BadRequest, ErrorKind::BadRequest},
      {401, "", ErrorKind::Unauthorized, ErrorKind::Unauthorized},
      {403, "", ErrorKind::Forbidden, ErrorKind::Forbidden},
      {404, "", ErrorKind::NotFound, ErrorKind::NotFound},
      {405, "", ErrorKind::Internal, ErrorKind::Internal},
      {408, "", ErrorKind::Unavailable, ErrorKind::Unavailable},
      {409, "", ErrorKind::Conflict, ErrorKind::Conflict},
      {409, "Conflict", ErrorKind::Conflict, ErrorKind::Conflict},
      {409, "AlreadyExists", ErrorKind::Conflict, ErrorKind::AlreadyExists},
      {410, "", ErrorKind::Internal, ErrorKind::NotFound},
      {422, "", ErrorKind::Internal, ErrorKind::Invalid},
      {429, "", ErrorKind::Unavailable, ErrorKind::Unavailable},
      {500, "", ErrorKind::Unavailable, ErrorKind::Unavailable},
      {503, "", ErrorKind::Unavailable, ErrorKind::Unavailable},
      {504, "", ErrorKind::Timeout, ErrorKind::Timeout},
      {302, "", ErrorKind::Internal, ErrorKind::Internal},
  };
  // Statuses without a kind of their own, such as 302 and 405, come out as Internal; 504 is a
  // Timeout, unlike 500 and 503.
  for (const auto& c : cases) {
    EXPECT_EQ(httpStatusKind(c.status, HttpDialect::Plain, c.reason), c.plain)
        << c.status << " " << c.reason;
    EXPECT_EQ(httpStatusKind(c.status, HttpDialect::Kubernetes, c.reason), c.kubernetes)
        << c.status << " " << c.reason;
  }
}

}  // namespace
}  // namespace brevik
