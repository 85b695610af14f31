// The client's parts that need no server: faults as errors, addresses, transfer URLs, the CA
// file.
#include "mgmt/api.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fake_server.hpp"
#include "mgmt/https.hpp"
#include "mgmt/trace.hpp"

namespace brevik::mgmt {
namespace {

namespace fs = std::filesystem;

// The type is found however the fault is wrapped, for known types and types the client has
// never heard of; an error whose text merely looks like a type is no fault.
TEST(Fault, TypeSurvivesWrapsAndJoins) {
  for (std::string type : {"InvalidState", "TaskInProgress", "NotFound", "NotAuthenticated",
                           "GuestOperationsUnavailable", "InvalidArgument", "BrandNewFault"}) {
    SCOPED_TRACE(type);
    Error fault = faultError(type, "The operation is not allowed in the current state.");
    // The type is not part of the text, so faultType cannot get it from the message and has to
    // find it in the error itself.
    EXPECT_EQ(fault.message(),
              "ServerFaultCode: The operation is not allowed in the current state.");
    EXPECT_EQ(faultType(fault), type);

    // Each wrap puts its text in front, so the last one applied is read first.
    Error deep = fault.wrap("starting the collector").wrap("node n1").wrap("collecting");
    EXPECT_EQ(deep.message(),
              "collecting: node n1: starting the collector: ServerFaultCode: The operation is not "
              "allowed in the current state.");
    EXPECT_EQ(faultType(deep), type);
    // Here the fault is only the cause of an error with a text of its own, so the search has to
    // follow causes as well as wraps.
    EXPECT_EQ(faultType(Error::withCause("node n1 failed", deep)), type);
    // The fault comes second in the list, so a search that stopped at the first joined error would
    // miss it.
    EXPECT_EQ(faultType(Error::join({Error("node n0: timed out"), deep})), type);
  }
  EXPECT_EQ(faultType(Error("InvalidState")), "");
  EXPECT_EQ(faultType(Error("ServerFaultCode: x").wrap("y")), "");
  EXPECT_EQ(faultType(Error::join({Error("a"), Error("b")})), "");
}

TEST(Fault, KindFollowsType) {
  EXPECT_TRUE(faultError(kFaultNotFound, "m").is(ErrorKind::NotFound));
  // The wrap shows that the kind, like the type, is passed on to the outer error.
  EXPECT_TRUE(faultError(kFaultFileNotFound, "m").wrap("x").is(ErrorKind::NotFound));
  EXPECT_TRUE(faultError(kFaultAlreadyExists, "m").is(ErrorKind::AlreadyExists));
  EXPECT_TRUE(faultError(kFaultNoPermission, "m").is(ErrorKind::Forbidden));
  EXPECT_TRUE(faultError(kFaultHostCommunication, "m").is(ErrorKind::Unavailable));
  // A type without a known kind gives None, although faultType still returns its name.
  EXPECT_EQ(faultError("BrandNewFault", "m").kind(), ErrorKind::None);
}

// The server's base as the client sees it: the resolution of the path "/p".
std::string baseOf(const std::string& address) {
  // Failures are turned into text with "error: " in front, so one table can hold good and bad
  // addresses alike.
  auto api = newHttpsApi({.address = address});
  if (!api) return "error: " + api.error().message();
  auto url = (*api)->resolveTransferUrl("/p");
  if (!url) return "error: " + url.error().message();
  EXPECT_EQ((*api)->address(), address);
  return url->substr(0, url->size() - 2);
}

TEST(Address, HostPortAndIpv6) {
  struct Case {
    std::string address;
    std::string base;  // or the start of the error
  };
  // A missing port becomes 443, and ports run from 1 to 65535, so 0 and 65536 are the nearest
  // refused values. An IPv6 address without brackets is taken as a host alone and gets its
  // brackets in the base; to give a port it must be in brackets. Control characters in a refused
  // address are shown escaped, so the error stays on one line.
  const Case cases[] = {
      {"10.0.0.5", "https://10.0.0.5:443"},
      {"vc.corp.local:8443", "https://vc.corp.local:8443"},
      {"[fd00::5]", "https://[fd00::5]:443"},
      {"[fd00::5]:9443", "https://[fd00::5]:9443"},
      {"fd00::5", "https://[fd00::5]:443"},
      {"", "error: invalid management server address \"\": it is empty"},
      {"https://vc",
       "error: invalid management server address \"https://vc\": give host or "
       "host:port, without a scheme or a path"},
      {"vc/sdk", "error: invalid management server address \"vc/sdk\": give host"},
      {"vc:", "error: invalid management server address \"vc:\": the port is empty"},
      {"vc:0", "error: invalid management server address \"vc:0\": the port must be"},
      {"vc:65536", "error: invalid management server address \"vc:65536\": the port must be"},
      {"vc:https", "error: invalid management server address \"vc:https\": the port must be"},
      {":443", "error: invalid management server address \":443\": the host is empty"},
      {"[fd00::5", "error: invalid management server address \"[fd00::5\": the IPv6 address has"},
      {"[fd00::5]443", "error: invalid management server address \"[fd00::5]443\": only :port"},
      {"[vc]:443", "error: invalid management server address \"[vc]:443\": the text in brackets"},
      {"user@vc", "error: invalid management server address \"user@vc\": a host name holds"},
      {"vc\r\nX: y", "error: invalid management server address \"vc\\r\\nX: y\": a host name"},
  };
  for (const auto& c : cases) {
    // Compares the start only, because several rows give just the first words of a long error.
    EXPECT_TRUE(baseOf(c.address).starts_with(c.base)) << c.address << " -> " << baseOf(c.address);
  }
}

// File-manager URLs take the server's scheme, host and port; only the path and query are kept.
TEST(TransferUrl, ResolvedAgainstTheServer) {
  auto api = newHttpsApi({.address = "vc.corp.local:8443"});
  ASSERT_TRUE(api) << api.error().message();
  const std::string base = "https://vc.corp.local:8443";
  struct Case {
    std::string url;
    std::string resolved;  // or the error
  };
  const Case cases[] = {
      {"https://*/guestFile?id=17&token=x", base + "/guestFile?id=17&token=x"},
      {"https://*:443/guestFile?id=1", base + "/guestFile?id=1"},
      {"https://10.9.9.9/guestFile?id=2", base + "/guestFile?id=2"},
      {"http://esx-7.corp.local:80/guestFile?id=3", base + "/guestFile?id=3"},
      {"HTTPS://[fd00::9]:443/a/b#part", base + "/a/b"},
      {"https://*?id=4", base + "/?id=4"},
      {"https://*", base + "/"},
      {"/guestFile?id=5", base + "/guestFile?id=5"},
      {"", "invalid transfer URL \"\": it is empty"},
      {"ftp://*/x", "invalid transfer URL \"ftp://*/x\": the scheme must be https"},
      {"guestFile?id=6",
       "invalid transfer URL \"guestFile?id=6\": it is neither an absolute URL "
       "nor a path"},
      {"//evil/x", "invalid transfer URL \"//evil/x\": it has no scheme"},
      {"https:///x", "invalid transfer URL \"https:///x\": it has no host"},
      {"https://*/a b",
       "invalid transfer URL \"https://*/a b\": it holds spaces or control "
       "characters"},
      {"https://*/a\r\nX-Mgmt-Session: s",
       "invalid transfer URL \"https://*/a\\r\\nX-Mgmt-Session: "
       "s\": it holds spaces or control characters"},
  };
  for (const auto& c : cases) {
    auto got = (*api)->resolveTransferUrl(c.url);
    // Holds either the resolved URL or the error's text, so a URL that is wrongly accepted fails
    // the comparison too.
    EXPECT_EQ(got ? *got : got.error().message(), c.resolved) << c.url;
  }
}

// A URL that is not this server's never gets the session: nothing is sent.
TEST(TransferUrl, OtherServersAreRefused) {
  auto api = newHttpsApi({.address = "127.0.0.1:1"});
  ASSERT_TRUE(api);
  for (std::string url : {"https://127.0.0.2:1/guestFile?id=1", "https://127.0.0.1:1",
                          "https://127.0.0.1:10/x", "/guestFile?id=1"}) {
    auto put = (*api)->putTransfer(url, "data");
    ASSERT_FALSE(put) << url;
    // The text checked is the refusal itself, not a failure to connect.
    EXPECT_TRUE(
        put.error().message().ends_with("is not on the management server "
                                        "https://127.0.0.1:1"))
        << put.error().message();
    auto get = (*api)->getTransfer(url);
    ASSERT_FALSE(get) << url;
    // Upload and download give the same words, so the message does not tell which of them was
    // tried.
    EXPECT_EQ(get.error().message(), put.error().message());
  }
}

TEST(Options, CaFileAndTraceFolder) {
  mgmttest::TempDir dir;
  const auto notPem = dir.path() / "ca.txt";
  std::ofstream(notPem) << "not a certificate\n";
  const auto pem = dir.path() / "ca.pem";
  std::ofstream(pem) << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

  auto missing = newHttpsApi({.address = "vc", .caFile = (dir.path() / "none.pem").string()});
  ASSERT_FALSE(missing);
  // Callers recognise a CA file problem by this marker, since the message does not say which file
  // was meant.
  EXPECT_TRUE(missing.error().is(kRootCaError));
  EXPECT_EQ(missing.error().message(), "cannot read the file: No such file or directory");

  auto wrong = newHttpsApi({.address = "vc", .caFile = notPem.string()});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(kRootCaError));
  EXPECT_EQ(wrong.error().message(), "the file holds no PEM certificate");

  auto folder = newHttpsApi({.address = "vc", .caFile = dir.path().string()});
  ASSERT_FALSE(folder);
  // Only the marker is checked for a folder given as the file; the wording is left open.
  EXPECT_TRUE(folder.error().is(kRootCaError));

  // The body between the PEM lines is no complete certificate, yet the client is created: at this
  // point a certificate block is enough. The host "vc" need not exist either.
  EXPECT_TRUE(newHttpsApi({.address = "vc", .caFile = pem.string()}));

  // The path exists but is a file, so this tests the check for a folder and not the one for a
  // missing path.
  auto trace = newHttpsApi({.address = "vc", .traceDir = pem.string()});
  ASSERT_FALSE(trace);
  // A trace folder problem must not carry the CA marker, or callers would blame the wrong option.
  EXPECT_FALSE(trace.error().is(kRootCaError));
  EXPECT_EQ(trace.error().message(), "trace folder " + pem.string() + " is not a folder");
}

// JSON carries UTF-8 only: other bytes are refused before anything is sent, without showing
// them (they may be a password's).
TEST(Request, TextsThatAreNotUtf8AreRefused) {
  auto api = newHttpsApi({.address = "127.0.0.1:1"});
  ASSERT_TRUE(api);
  // The bytes ff and fe occur nowhere in valid UTF-8.
  auto login = (*api)->login("u@corp.local", "pw-\xff\xfe");
  ASSERT_FALSE(login);
  // The error names the method and the URL but nothing from the body, so the password cannot end
  // up in a log through it.
  EXPECT_EQ(login.error().message(),
            "Post \"https://127.0.0.1:1/sdk/session\": the request "
            "holds a text that is not valid UTF-8");
  // The byte c3 opens a two-byte character whose second byte is missing, so a text cut off in the
  // middle is refused as well.
  auto start = (*api)->startProgram("vm-1", {"u", "p"}, {.programPath = "/bin/\xc3"});
  ASSERT_FALSE(start);
  EXPECT_TRUE(
      start.error().message().ends_with("/guest/processes/start\": the request holds a "
                                        "text that is not valid UTF-8"));
}

// Trace file names come from paths that hold the caller's names: whatever they hold, the name
// stays one plain file name.
TEST(Trace, CallNames) {
  // The query is cut off and each run of other characters than letters, digits and dashes becomes
  // one dash, with none at the start.
  EXPECT_EQ(traceCallName("/sdk/vm/vm-12/guest/processes/start"),
            "sdk-vm-vm-12-guest-processes-start");
  EXPECT_EQ(traceCallName("/sdk/roles/12?failIfUsed=false"), "sdk-roles-12");
  EXPECT_EQ(traceCallName("/sso/principals/%2E%2E"), "sso-principals-2E-2E");
  // "/..%" shrinks to one dash and so does the second "..%", which leaves neither dots nor slashes
  // that could lead to another folder.
  EXPECT_EQ(traceCallName("/sso/person-users/..%2F..%2Fetc"), "sso-person-users-2F-2Fetc");
  // Nothing is left of this path, so a fixed word keeps the name from being empty.
  EXPECT_EQ(traceCallName("/"), "root");
  // Names are cut to 80 characters, and the leading slash is not counted.
  EXPECT_EQ(traceCallName("/" + std::string(200, 'a')), std::string(80, 'a'));
}

TEST(Trace, RedactsSecretFieldsAtAnyDepth) {
  Json body = Json::parse(R"({"userName": "u", "password": "p", "auth": {"username": "g",
    "password": "q"}, "list": [{"token": "t"}, {"sessionId": 5, "ssoSession": null}], "id": 1})");
  // Fields are picked by their key, whatever they hold: the number 5 and the null are replaced by
  // the same text as the strings. User names and the id stay readable, and the search goes into
  // objects as well as lists.
  EXPECT_EQ(redact(body), Json::parse(R"({"userName": "u", "password": "--- REDACTED ---",
    "auth": {"username": "g", "password": "--- REDACTED ---"}, "list": [{"token":
    "--- REDACTED ---"}, {"sessionId": "--- REDACTED ---", "ssoSession": "--- REDACTED ---"}],
    "id": 1})"));
}

}  // namespace
}  // namespace brevik::mgmt
