// The client over HTTPS against a stand-in server of the test's own: what goes on the wire,
// what the traces hold, answers that are not faults, downloads, the keep-alive.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "fake_server.hpp"
#include "mgmt/api.hpp"
#include "mgmt/https.hpp"
#include "trace_check.hpp"
#include "util/yamljson.hpp"

namespace brevik::mgmt {
namespace {

namespace fs = std::filesystem;
using mgmttest::FakeServer;

// The text is sent as it is, without a check, so a test can also use this to answer with broken
// JSON.
void answerJson(httplib::Response& res, const std::string& json, int status = 200) {
  res.status = status;
  res.set_content(json, "application/json");
}

// The type and message are pasted between quotes without escaping, so neither may hold a quote or
// a backslash, or the fault is no longer valid JSON.
void answerFault(httplib::Response& res, int status, const std::string& type,
                 const std::string& message) {
  answerJson(res, R"({"fault": {"type": ")" + type + R"(", "message": ")" + message + R"("}})",
             status);
}

// A failed creation is recorded as a non-fatal failure and gives a null pointer, so callers must
// ASSERT on the result before they use it.
std::unique_ptr<Api> clientOf(const FakeServer& server, const std::string& traceDir = "") {
  auto api =
      newHttpsApi({.address = server.address(), .caFile = server.caFile(), .traceDir = traceDir});
  EXPECT_TRUE(api) << api.error().message();
  return api ? std::move(*api) : nullptr;
}

std::string slurp(const fs::path& p) {
  return mgmttest::readFile(p);
}

// Session headers go where they belong and nowhere else; secrets never reach a trace or an
// error; every trace file is 0600 and named after its call.
TEST(Wire, SessionsTracesAndSecrets) {
  // These texts are searched for in errors and trace files. The first is also a substring of the
  // rejected password "wrong-pw-SECRET-0x", so a leak of either password is found.
  const std::vector<std::string> secrets = {"pw-SECRET-0",  "sess-SECRET-1",  "tok-SECRET-2",
                                            "sso-SECRET-3", "guest-SECRET-4", "content-BODY-5"};
  FakeServer server([](httplib::Server& s) {
    s.Post("/sdk/session", [](const httplib::Request& req, httplib::Response& res) {
      // The quotes belong to the search. "wrong-pw-SECRET-0x" contains pw-SECRET-0 as well, and
      // without the quotes the wrong password would be let in.
      if (req.body.find("\"pw-SECRET-0\"") == std::string::npos) {
        return answerFault(res, 401, "InvalidLogin",
                           "Cannot complete login due to an incorrect user name or password.");
      }
      answerJson(res, R"({"sessionId": "sess-SECRET-1", "userName": "admin@corp.local"})");
    });
    s.Delete("/sdk/session",
             [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    s.Post("/sts/token", [](const httplib::Request&, httplib::Response& res) {
      answerJson(res, R"({"token": "tok-SECRET-2"})");
    });
    s.Post("/sso/login", [](const httplib::Request&, httplib::Response& res) {
      answerJson(res, R"({"ssoSession": "sso-SECRET-3"})");
    });
    s.Get("/sso/password-policy", [](const httplib::Request&, httplib::Response& res) {
      answerJson(res, R"({"minLength": 8, "maxLength": 20, "minAlphabeticCount": 2,
        "minUppercaseCount": 1, "minLowercaseCount": 1, "minNumericCount": 1,
        "minSpecialCharCount": 1, "maxIdenticalAdjacentCharacters": 2})");
    });
    s.Post("/sdk/vm/vm-7/guest/processes/start",
           [](const httplib::Request&, httplib::Response& res) {
             answerJson(res, R"({"pid": 4711})");
           });
    s.Post("/sdk/vm/vm-7/guest/files/to-guest",
           [](const httplib::Request&, httplib::Response& res) {
             // The host is a "*", which resolveTransferUrl has to replace with the server's own
             // address; the PUT checked below reaches this server only if it did.
             answerJson(res, R"({"url": "https://*/guestFile?id=9"})");
           });
    s.Put("/guestFile", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    s.Get("/sdk/roles", [](const httplib::Request&, httplib::Response& res) {
      answerFault(res, 403, "NoPermission",
                  "Permission to perform this operation was denied: "
                  "Authorization.ModifyRoles");
    });
  });
  if (!server.ready()) GTEST_SKIP() << server.why();
  mgmttest::TempDir traces;
  fs::permissions(traces.path(), fs::perms::owner_all);
  auto api = clientOf(server, traces.path().string());
  ASSERT_TRUE(api);

  // Collects the errors of the three refused calls, so that their messages can be searched for
  // secrets at the end.
  std::vector<Error> errors;
  auto badLogin = api->login("admin@corp.local", "wrong-pw-SECRET-0x");
  ASSERT_FALSE(badLogin);
  EXPECT_EQ(faultType(badLogin.error()), kFaultInvalidLogin);
  errors.push_back(badLogin.error());
  ASSERT_TRUE(api->login("admin@corp.local", "pw-SECRET-0"));
  auto token = api->issueToken("admin@corp.local", "pw-SECRET-0");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, "tok-SECRET-2");
  ASSERT_TRUE(api->ssoLogin(*token));
  auto policy = api->passwordPolicy();
  ASSERT_TRUE(policy) << policy.error().message();
  EXPECT_EQ(*policy, (PasswordPolicy{8, 20, 2, 1, 1, 1, 1, 2}));
  const GuestAuth guest{"orvane-system-user", "guest-SECRET-4"};
  auto pid = api->startProgram("vm-7", guest, {.programPath = "/bin/sh", .arguments = "-c true"});
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_EQ(*pid, 4711);
  const std::string content = "content-BODY-5\n";
  // The mode is octal here but goes out as a decimal number: 0755 is 493 in the expected body
  // below. The size is 15, the 14 visible characters and the newline.
  auto url = api->initiateFileTransferToGuest(
      "vm-7", guest, "/tmp/c.sh", {.posixPermissions = 0755}, int64_t(content.size()), true);
  ASSERT_TRUE(url) << url.error().message();
  auto resolved = api->resolveTransferUrl(*url);
  ASSERT_TRUE(resolved);
  ASSERT_TRUE(api->putTransfer(*resolved, content));
  auto roles = api->roleList();
  ASSERT_FALSE(roles);
  EXPECT_EQ(roles.error().message(),
            "ServerFaultCode: Permission to perform this operation was denied: "
            "Authorization.ModifyRoles");
  EXPECT_EQ(faultType(roles.error()), kFaultNoPermission);
  errors.push_back(roles.error());
  ASSERT_TRUE(api->logout());
  // After logout nothing carries the old session.
  auto after = api->roleList();
  ASSERT_FALSE(after);
  errors.push_back(after.error());

  auto seen = server.seen();
  // In order: refused login, login, token, SSO login, policy, program start, transfer start, PUT,
  // roles, logout, roles again. Resolving the URL sends nothing. The indexes into seen below
  // depend on this order, so a call added above shifts them.
  ASSERT_EQ(seen.size(), 11u);
  for (const auto& r : seen) {
    SCOPED_TRACE(r.method + " " + r.path);
    // /sdk/session is left out because the two logins post to it before they have a session.
    // Logout sends DELETE to the same path and does carry the header, hence the separate method
    // test below.
    const bool sdk = r.path.starts_with("/sdk/") && r.path != "/sdk/session";
    const bool transfer = r.path.starts_with("/guestFile");
    const bool sso = r.path.starts_with("/sso/") && r.path != "/sso/login";
    // Compares addresses, not contents, so the loop must bind by reference; with a copy, the last
    // request would not be recognised.
    const bool afterLogout = &r == &seen.back();
    // The && binds tighter than the ?:, so the whole condition, including !afterLogout, picks the
    // expected value.
    EXPECT_EQ(r.header("X-Mgmt-Session"),
              (sdk || transfer || (r.method == "DELETE")) && !afterLogout ? "sess-SECRET-1" : "");
    // The SSO login is what creates this session, so it is excluded; among the calls here that
    // leaves the password policy request.
    EXPECT_EQ(r.header("X-Sso-Session"), sso ? "sso-SECRET-3" : "");
  }
  const auto& put = seen[7];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.path, "/guestFile?id=9");
  EXPECT_EQ(put.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(put.header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(put.body, content);
  // Comparing parsed documents rather than text makes key order and spacing irrelevant.
  EXPECT_EQ(Json::parse(seen[6].body),
            Json::parse(R"({"auth": {"username": "orvane-system-user", "password":
              "guest-SECRET-4"}, "guestFilePath": "/tmp/c.sh", "fileAttributes":
              {"posixPermissions": 493}, "fileSize": 15, "overwrite": true})"));

  for (const auto& e : errors) {
    for (const auto& s : secrets) EXPECT_EQ(e.message().find(s), std::string::npos) << s;
  }
  // Two files per request, 22 in all: refused calls and the transfer leave a request file and an
  // answer file too.
  EXPECT_EQ(mgmttest::expectCleanTraces(traces.path(), secrets), 2 * seen.size());
  // The set sorts by name, and the names start with a six-digit number padded with zeros, so its
  // order is the order of the calls.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(traces.path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names.size(), 2 * seen.size());
  // One request and one answer per call, in call order.
  auto file = [&](size_t index, std::string_view suffix) {
    for (const auto& n : names) {
      if (n.find(std::string(suffix)) != std::string::npos) {
        // The index counts down over the files with this suffix, starting from 0, so file(7,
        // ".req.json") belongs to the same call as seen[7]. An index past the last match falls
        // through to the empty string below.
        if (index-- == 0) return slurp(traces.path() / n);
      }
    }
    return std::string();
  };
  // Index 1 is the accepted login; index 0 is the refused one.
  auto login = Json::parse(file(1, ".req.json"));
  EXPECT_EQ(login["method"], "POST");
  EXPECT_EQ(login["url"], "https://" + server.address() + "/sdk/session");
  EXPECT_EQ(login["body"], Json::parse(R"({"userName": "admin@corp.local", "password":
                                          "--- REDACTED ---"})"));
  EXPECT_EQ(Json::parse(file(1, ".res.json"))["body"]["sessionId"], "--- REDACTED ---");
  auto putReq = Json::parse(file(7, ".req.json"));
  EXPECT_EQ(putReq["headers"]["X-Mgmt-Session"], "--- REDACTED ---");
  // For a transfer the trace has the size in place of the body; compare the login above, whose
  // JSON body is kept with the password redacted.
  EXPECT_EQ(putReq["bodySize"], content.size());
  EXPECT_FALSE(putReq.contains("body"));
  EXPECT_EQ(Json::parse(file(8, ".res.json"))["body"]["fault"]["type"], "NoPermission");
}

// Answers that are not what the protocol promises become clear errors without a fault type,
// and never quote a body that could hold a session id.
TEST(Wire, AnswersThatAreNotFaults) {
  FakeServer server([](httplib::Server& s) {
    s.Get("/sdk/roles", [](const httplib::Request&, httplib::Response& res) {
      res.status = 502;
      res.set_content("<html><body>Bad gateway</body></html>", "text/html");
    });
    s.Post("/sdk/session", [](const httplib::Request&, httplib::Response& res) {
      answerJson(res, R"({"sessionId": "sess-SECRET-1")");  // cut short
    });
    s.Post("/sts/token", [](const httplib::Request&, httplib::Response& res) {
      // In the raw string \r\n are JSON escapes, so the parsed token holds a real line break. Put
      // into a header, it would start a second header line, which is why the client has to refuse
      // it.
      answerJson(res, R"({"token": "tok\r\nX-Injected: 1"})");
    });
    s.Post("/sdk/roles", [](const httplib::Request&, httplib::Response& res) {
      // Valid JSON with a good status, but the number is above 2147483647, the largest 32-bit
      // signed value, so it must be refused rather than cut down to some other role's id.
      answerJson(res, R"({"id": 99999999999})");
    });
    s.Post("/sso/login", [](const httplib::Request&, httplib::Response& res) {
      // The key is there but holds a string instead of an object, so this counts as an answer
      // without a fault.
      answerJson(res, R"({"fault": "no"})", 500);
    });
  });
  if (!server.ready()) GTEST_SKIP() << server.why();
  mgmttest::TempDir traces;
  auto api = clientOf(server, traces.path().string());
  ASSERT_TRUE(api);
  // Begins with the opening quote of the URL; the expected messages below close it after the path.
  const std::string base = "\"https://" + server.address();

  auto roles = api->roleList();
  ASSERT_FALSE(roles);
  EXPECT_EQ(roles.error().message(),
            "Get " + base + "/sdk/roles\": the server answered 502 without a fault");
  EXPECT_TRUE(roles.error().is(ErrorKind::Unavailable));

  auto login = api->login("u@corp.local", "pw");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message(),
            "Post " + base + "/sdk/session\": the answer is not valid JSON");

  auto token = api->issueToken("u@corp.local", "pw");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(),
            "Post " + base + "/sts/token\": the answer's token is not usable");

  auto role = api->addRole("r", {});
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error().message(), "Post " + base + "/sdk/roles\": \"id\" is out of range");

  auto sso = api->ssoLogin("t");
  ASSERT_FALSE(sso);
  EXPECT_EQ(sso.error().message(),
            "Post " + base + "/sso/login\": the server answered 500 without a fault");
  for (const Error* e :
       {&roles.error(), &login.error(), &token.error(), &role.error(), &sso.error()}) {
    EXPECT_EQ(faultType(*e), "");
  }
  // A body that is not JSON cannot be redacted, so only its size is kept.
  EXPECT_EQ(mgmttest::expectCleanTraces(traces.path(), {"SECRET"}), 10u);
}

// The server's certificate is checked against the CA file, or the system's roots without one;
// --insecure skips the check.
TEST(Wire, CertificateChecks) {
  FakeServer server([](httplib::Server& s) {
    s.Get("/sdk/session", [](const httplib::Request&, httplib::Response& res) {
      answerJson(res, R"({"userName": "u@corp.local"})");
    });
  });
  if (!server.ready()) GTEST_SKIP() << server.why();
  auto untrusted = newHttpsApi({.address = server.address()});
  // Creating the client succeeds even though its roots do not cover this server; the certificate
  // matters at the first call that has to connect.
  ASSERT_TRUE(untrusted);
  ASSERT_TRUE((*untrusted)->logout());  // no session: nothing is sent
  auto roles = (*untrusted)->roleList();
  ASSERT_FALSE(roles);
  EXPECT_TRUE(roles.error().is(ErrorKind::Unavailable)) << roles.error().message();
  EXPECT_TRUE(
      roles.error().message().starts_with("Get \"https://" + server.address() + "/sdk/roles\": "))
      << roles.error().message();
  EXPECT_EQ(faultType(roles.error()), "");

  auto insecure = newHttpsApi({.address = server.address(), .insecure = true});
  ASSERT_TRUE(insecure);
  auto stream = (*insecure)->getTransfer("https://" + server.address() + "/sdk/session");
  ASSERT_TRUE(stream) << stream.error().message();
  char buffer[100];
  auto n = (*stream)->read(buffer, sizeof buffer);
  ASSERT_TRUE(n) << n.error().message();
  // The buffer has no terminating zero, so the string is built from the count. The answer is 28
  // bytes, and a single read is expected to bring all of it.
  EXPECT_EQ(std::string(buffer, *n), R"({"userName": "u@corp.local"})");
  // The one request is the insecure download: the refused certificate stopped roleList before its
  // request was sent, and the logout had nothing to send.
  EXPECT_EQ(server.seen().size(), 1u);
}

// Names from the caller are one path segment or query value each, whatever they hold.
TEST(Wire, NamesStayInTheirSegment) {
  FakeServer server([](httplib::Server& s) {
    // Accepts a DELETE on whatever path arrives, so a badly encoded name shows in the comparisons
    // below and not as a 404.
    s.Delete(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  });
  if (!server.ready()) GTEST_SKIP() << server.why();
  auto api = clientOf(server);
  ASSERT_TRUE(api);
  ASSERT_TRUE(api->deletePrincipal(".."));
  ASSERT_TRUE(api->deletePrincipal("a/../../sdk/session?x"));
  // Unencoded, this principal would end at the "&" and add a group=true of its own ahead of the
  // real group=false.
  ASSERT_TRUE(api->removeEntityPermission("group-d1", "u@corp.local&group=true", false));
  ASSERT_TRUE(api->removeRole(12, true));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  // A bare ".." would mean the parent segment, so here even the dots are encoded. In the next name
  // they are part of a longer segment and stay, while its slashes and question mark are encoded.
  EXPECT_EQ(seen[0].path, "/sso/principals/%2E%2E");
  EXPECT_EQ(seen[1].path, "/sso/principals/a%2F..%2F..%2Fsdk%2Fsession%3Fx");
  EXPECT_EQ(seen[2].path,
            "/sdk/permissions/group-d1?principal=u%40corp.local%26group%3Dtrue&group=false");
  EXPECT_EQ(seen[3].path, "/sdk/roles/12?failIfUsed=true");
}

std::string pattern(size_t size) {
  std::string s(size, '\0');
  // The i * 7 term alone repeats after 26 bytes; i / 4096 shifts the letters by one more in each
  // block, so lost or swapped blocks are noticed. Byte 0 is 'a', byte 1 is 'h', and byte 4096 is
  // 'v' (28673 % 26 = 21).
  for (size_t i = 0; i < size; ++i) s[i] = char('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// A download arrives in pieces no larger than asked for and whole; a body cut short is an
// error, not a short file; the reader may stop early; a fault comes back before any body.
TEST(Wire, Downloads) {
  const size_t kBig = 8 << 20;
  // Declared before the server because the handlers hold a reference to it: it must outlive them.
  const std::string big = pattern(kBig);
  FakeServer server([&](httplib::Server& s) {
    s.Get("/guestFile", [&](const httplib::Request& req, httplib::Response& res) {
      const std::string id = req.get_param_value("id");
      if (id == "gone") return answerFault(res, 404, "FileNotFound", "File /x was not found");
      const size_t total = id == "cut" ? 1 << 20 : kBig;
      // The id is copied into the provider because the provider runs after this handler has
      // returned, when the local string is gone. The length announced here is what lets the client
      // notice a short body.
      res.set_content_provider(total, "application/octet-stream",
                               [&, id](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // The offset grows by 65536 per piece: 0 and 65536 are below
                                 // 100000 and send data, 131072 is not and breaks off. So 131072
                                 // of the 1048576 announced bytes go out.
                                 if (id == "cut" && offset >= 100000) return false;
                                 sink.write(big.data() + offset, std::min<size_t>(length, 65536));
                                 return true;
                               });
    });
  });
  if (!server.ready()) GTEST_SKIP() << server.why();
  mgmttest::TempDir traces;
  auto api = clientOf(server, traces.path().string());
  ASSERT_TRUE(api);
  const std::string base = "https://" + server.address();

  auto stream = api->getTransfer(base + "/guestFile?id=big");
  ASSERT_TRUE(stream) << stream.error().message();
  std::string got;
  // Larger than the server's 65536-byte pieces and not a multiple of them, so reads need not line
  // up with the writes.
  std::vector<char> buffer(100000);
  for (;;) {
    auto n = (*stream)->read(buffer.data(), buffer.size());
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_LE(*n, buffer.size());
    if (*n == 0) break;
    got.append(buffer.data(), *n);
  }
  EXPECT_EQ(got.size(), big.size());
  // EXPECT_TRUE on the comparison keeps a failure from printing two 8 MiB strings.
  EXPECT_TRUE(got == big);
  // Reading on after the end gives 0 again, not an error.
  auto again = (*stream)->read(buffer.data(), buffer.size());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);

  // The break shows when the transfer begins (all of what came and the close at once) or in a
  // later read.
  auto cut = api->getTransfer(base + "/guestFile?id=cut");
  if (cut) {
    size_t total = 0;
    // The loop ends on an error or on 0. A 0 would mean that the short body passed for a complete
    // one, so the result must be an error by then.
    Result<size_t> n;
    while ((n = (*cut)->read(buffer.data(), buffer.size())) && *n > 0) total += *n;
    ASSERT_FALSE(n) << "read " << total << " bytes of a body cut short without an error";
    EXPECT_LT(total, size_t(1 << 20));
  } else {
    // 917504 is 1048576 announced bytes less the 131072 that were sent.
    EXPECT_EQ(cut.error().message(), "Get \"" + base +
                                         "/guestFile?id=cut\": transfer closed with "
                                         "917504 bytes remaining to read");
  }

  // The fault is the error of getTransfer itself, so a caller gets no stream whose text could be
  // mistaken for the file.
  auto gone = api->getTransfer(base + "/guestFile?id=gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "ServerFaultCode: File /x was not found");
  EXPECT_EQ(faultType(gone.error()), kFaultFileNotFound);

  // Stopping after one piece ends the transfer at once.
  auto early = api->getTransfer(base + "/guestFile?id=big");
  ASSERT_TRUE(early);
  ASSERT_TRUE((*early)->read(buffer.data(), 10));
  // The clock covers close() alone. Almost all of the 8 MiB is still unread, and closing must not
  // wait for it.
  auto start = std::chrono::steady_clock::now();
  (*early)->close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // After close() a read reports 0, just like a normal end, so a reader that stops early cannot
  // take that 0 as proof of a whole file.
  auto closed = (*early)->read(buffer.data(), buffer.size());
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, 0u);
  early->reset();

  // The traces hold the sizes, not the file.
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(traces.path())) {
    ++files;
    EXPECT_LT(fs::file_size(entry.path()), 4096u) << entry.path();
  }
  // Four downloads with two files each: the one cut short and the one stopped early also leave an
  // answer file.
  EXPECT_EQ(files, 8u);
}

}  // namespace
}  // namespace brevik::mgmt
