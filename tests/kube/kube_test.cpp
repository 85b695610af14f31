/*
 * Exercises the Kubernetes client layer from pure functions up to real HTTPS requests. The first
 * tests feed text or temporary files into error mapping, list decoding, field reads, base64,
 * kubeconfig handling, exec credentials and the rate limiter, and many compare exact messages, so
 * that wording is part of the contract. The tests under SIM_BIN follow one path: load a
 * kubeconfig, derive a RestConfig, build a curl transport from it and send requests through that
 * or through a client on top. Each of them starts its own simulator, so objects, injected faults
 * and the request log are not shared between tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "kube/base64.hpp"
#include "kube/client.hpp"
#include "kube/errors.hpp"
#include "kube/exec.hpp"
#include "kube/kubeconfig.hpp"
#include "kube/listread.hpp"
#include "kube/objects.hpp"
#include "kube/transport.hpp"
#include "support/sim_fixture.hpp"
#include "util/deadline.hpp"

namespace brevik::kube {
namespace {

using kubetest::ScopedEnv;
using kubetest::slurp;
using kubetest::spit;
using kubetest::TempDir;

// ---------- error mapping ----------

TEST(StatusError, MapsCodesAndReasons) {
  struct Case {
    const char* label;
    long code;
    std::string body;
    ErrorKind kind;
    std::string message;
  };
  // Body in the form of a Kubernetes Status failure. The two 409 rows differ only in reason and
  // message, so the code alone cannot tell AlreadyExists from Conflict.
  auto status = [](const char* reason, const char* msg) {
    return Json{{"kind", "Status"},
                {"apiVersion", "v1"},
                {"status", "Failure"},
                {"reason", reason},
                {"message", msg}}
        .dump();
  };
  // Bodies that are not a Status get a message made from the code: 401 with no body reads
  // "Unauthorized", 500 drops its text "boom", and 418 quotes its text "teapot".
  const Case cases[] = {
      {"not found", 404, status("NotFound", "clusters.cluster.x-k8s.io \"c1\" not found"),
       ErrorKind::NotFound, "clusters.cluster.x-k8s.io \"c1\" not found"},
      {"already exists", 409, status("AlreadyExists", "secrets \"s\" already exists"),
       ErrorKind::AlreadyExists, "secrets \"s\" already exists"},
      {"conflict", 409, status("Conflict", "the object has been modified"), ErrorKind::Conflict,
       "the object has been modified"},
      {"invalid", 422, status("Invalid", "bad field"), ErrorKind::Invalid, "bad field"},
      {"bad request", 400, status("BadRequest", "nope"), ErrorKind::BadRequest, "nope"},
      {"unauthorized without Status", 401, "", ErrorKind::Unauthorized, "Unauthorized"},
      {"forbidden", 403, status("Forbidden", "secrets is forbidden"), ErrorKind::Forbidden,
       "secrets is forbidden"},
      {"plain text 500", 500, "boom", ErrorKind::Unavailable,
       "an error on the server has prevented the request from succeeding"},
      {"unknown code with text body", 418, "teapot", ErrorKind::Internal,
       "an error on the server (\"teapot\") has prevented the request from succeeding"},
  };
  for (const auto& c : cases) {
    Error e = statusError(c.code, c.body);
    EXPECT_EQ(e.message(), c.message) << c.label;
    EXPECT_TRUE(e.is(c.kind)) << c.label;
    // The plain 403 row matters here: Forbidden by itself must not count as a denied request.
    EXPECT_FALSE(isDeniedRequestError(e)) << c.label;
    // Wrapping puts text in front of the message, yet a server's 404 must still be recognised
    // through it, and no other code may be.
    EXPECT_EQ(isNotFound(e.wrap("unable to get cluster")), c.code == 404) << c.label;
  }
  // A missing local file or context is a setup failure, not the server's "not found".
  EXPECT_FALSE(isNotFound(Error("open /x/kubeconfig: no such file", ErrorKind::NotFound)));
  // The same holds inside a joined error: a local NotFound among its members does not turn the
  // whole into a server's "not found".
  EXPECT_FALSE(isNotFound(
      Error::join({Error("context \"a\" does not exist", ErrorKind::NotFound), Error("boom")})));
}

// Denied is added to the kind that comes from the HTTP code and does not replace it, so callers
// that test for Forbidden still match. The phrase is in mixed case, so recognising it cannot
// depend on lower case.
TEST(StatusError, AdmissionRefusalIsDeniedAndKeepsHttpKind) {
  std::string body = Json{{"kind", "Status"},
                          {"reason", "Forbidden"},
                          {"message", "admission webhook \"v.example\" Denied The Request: no"}}
                         .dump();
  Error e = statusError(403, body);
  EXPECT_TRUE(e.is(ErrorKind::Denied));
  EXPECT_TRUE(e.is(ErrorKind::Forbidden));
  EXPECT_TRUE(isDeniedRequestError(e));
  EXPECT_TRUE(isDeniedRequestError(e.wrap("outer")));
  EXPECT_EQ(e.message(), "admission webhook \"v.example\" Denied The Request: no");
}

TEST(TransportError, KindsAndText) {
  // The libcurl codes are written as numbers, with their names beside them. The method appears in
  // the message with only its first letter in capitals, GET as Get.
  Error refused = transportError(7 /*CURLE_COULDNT_CONNECT*/, "Failed to connect", "GET",
                                 "https://127.0.0.1:1/version");
  EXPECT_EQ(refused.message(), "Get \"https://127.0.0.1:1/version\": Failed to connect");
  EXPECT_TRUE(refused.is(ErrorKind::Unavailable));
  // A timeout has a kind of its own, while a refused connection and a failed certificate check
  // both read as Unavailable.
  EXPECT_TRUE(
      transportError(28 /*CURLE_OPERATION_TIMEDOUT*/, "", "PATCH", "u").is(ErrorKind::Timeout));
  EXPECT_TRUE(transportError(60 /*CURLE_PEER_FAILED_VERIFICATION*/, "x", "GET", "u")
                  .is(ErrorKind::Unavailable));
}

// A body handed over in pieces of `size` bytes, then a failure when `failAfter` pieces were given.
class PiecesSource final : public BodySource {
 public:
  PiecesSource(std::string body, size_t size, size_t failAfter = SIZE_MAX)
      : body_(std::move(body)), size_(size), failAfter_(failAfter) {}
  // Returns a view into body_, so the source must outlive its pieces. Once the body is used up the
  // view is empty, which marks the end.
  Result<std::string_view> next() override {
    // Counts pieces, not bytes: with size 4 and failAfter 3 the reader gets bytes 0 to 11 and then
    // the error. The default of SIZE_MAX amounts to no failure.
    if (given_ == failAfter_) return fail("connection reset", ErrorKind::Unavailable);
    ++given_;
    std::string_view piece = std::string_view(body_).substr(std::min(pos_, body_.size()), size_);
    pos_ += piece.size();
    return piece;
  }

 private:
  std::string body_;
  size_t size_, failAfter_, pos_ = 0, given_ = 0;
};

// The items and metadata of a list body read through the mask, or the error's text.
std::string decoded(const std::string& body, size_t pieceSize, const FieldMask& mask,
                    size_t failAfter = SIZE_MAX) {
  PiecesSource source(body, pieceSize, failAfter);
  Json items = Json::array();
  auto meta = decodeList(source, mask, [&](Json&& item) -> Result<void> {
    items.push_back(std::move(item));
    return {};
  });
  // Success and failure come back as one string, so a test compares either with a single EXPECT.
  // Items delivered before a failure are dropped from the result.
  if (!meta) return meta.error().message();
  return items.dump() + " continue=" + meta->continueToken;
}

TEST(DecodeList, ItemsThroughTheMaskWhateverThePieces) {
  const std::string body =
      R"({"kind":"List","apiVersion":"v1","metadata":{"continue":"tok","resourceVersion":"7"},)"
      R"("items":[{"metadata":{"name":"a","labels":{"x.io/k":"v"},"uid":"u1"},)"
      R"("spec":{"big":[1,2,{"deep":[true,null,1.5]}],"keep":"été"},)"
      R"("status":{"conditions":[{"type":"Ready","status":"True"},{"type":"X"}]}},)"
      R"({"metadata":{"name":"bü"},"spec":"scalar"},7]})";
  // A path that ends at an object keeps all of it, as for labels, and a path through an array
  // applies to its elements, so both conditions keep their type and lose their status. Values that
  // are not objects where a path expects one are kept as they are: the spec "scalar" and the item
  // 7.
  const FieldMask mask({{"metadata", "name"},
                        {"metadata", "labels"},
                        {"spec", "keep"},
                        {"status", "conditions", "type"}});
  const std::string want =
      R"([{"metadata":{"name":"a","labels":{"x.io/k":"v"}},"spec":{"keep":"été"},)"
      R"("status":{"conditions":[{"type":"Ready"},{"type":"X"}]}},)"
      R"({"metadata":{"name":"bü"},"spec":"scalar"},7] continue=tok)";
  // Pieces of one byte cut inside every longer token, the two-byte letters included, while
  // body.size() hands over everything at once. The outcome must not depend on it.
  for (size_t size : {size_t(1), size_t(2), size_t(7), size_t(64), body.size()}) {
    EXPECT_EQ(decoded(body, size, mask), want) << size;
  }
  // An empty mask keeps every field.
  EXPECT_EQ(decoded(R"({"items":[{"a":{"b":[1]},"c":null}]})", 3, FieldMask()),
            R"([{"a":{"b":[1]},"c":null}] continue=)");
}

TEST(DecodeList, TextSplitAcrossPiecesAndBadBytes) {
  // "é" is two bytes: cut between them in pieces of one byte; a lone 0xff reads as U+FFFD.
  const std::string body = "{\"items\":[{\"n\":\"\xc3\xa9\xff!\"}]}";
  // In the text above the "!" ends the hex escape of 0xff; a digit or a letter from a to f in its
  // place would be read as part of the escape.
  for (size_t size : {size_t(1), size_t(3), body.size()}) {
    EXPECT_EQ(decoded(body, size, FieldMask()), "[{\"n\":\"\xc3\xa9\xef\xbf\xbd!\"}] continue=")
        << size;
  }
}

TEST(DecodeList, FailuresOfTheAnswerAndOfTheTransfer) {
  // Three pieces of four bytes break the transfer off after {"items":[{" which is inside the first
  // item, where a parser would have a complaint of its own.
  const std::string list = R"({"items":[{"a":1},{"a":2},{"a":3}]})";
  // A transfer that breaks off reads as its own failure, not as the parser's.
  EXPECT_EQ(decoded(list, 4, FieldMask(), 3), "connection reset");
  // The first 20 bytes end just inside the second item. Here the body ends without a transfer
  // failure, so the parser's error is the right one.
  EXPECT_TRUE(decoded(list.substr(0, 20), 4, FieldMask())
                  .starts_with("unable to decode the server's answer: "));
  EXPECT_EQ(decoded("[1,2]", 2, FieldMask()), "unable to decode the server's answer: not a list");
  // Two thousand nested arrays are well-formed JSON, but they pass the reader's depth limit and
  // must come back as an error.
  EXPECT_EQ(decoded(R"({"items":[)" + std::string(2000, '[') + std::string(2000, ']') + "]}", 100,
                    FieldMask()),
            "unable to decode the server's answer: the JSON text is nested too deeply");
}

// The list reader checks the form of every value it skips: it takes exactly the answers a
// whole-document parse takes, with the same values, however the answer is cut into pieces.
TEST(DecodeList, AcceptsWhatTheWholeDocumentParserAccepts) {
  // The numbers sit on the edges of 64-bit integers: 18446744073709551615 is the largest unsigned
  // value, the next is one above it, and -9223372036854775809 is one below the smallest signed
  // value. 1e-400 is too small for a double and is accepted, while 1e999 is too large and is
  // refused.
  const std::vector<std::string> items = {
      R"({"s":"a\"b\\c\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00"})",
      R"({"n":[0,-0,1.5e3,-2E-2,18446744073709551615,18446744073709551616,-9223372036854775809]})",
      R"({"n":1e-400,"t":true,"f":false,"z":null,"e":{},"a":[]})",
      R"({"dup":1,"dup":{"x":2}})",
      " \t\r\n{ \"ws\" : [ 1 , 2 ] } ",
      R"("text")", "12", "[]",
      // Refused: each is a fault a whole-document parse refuses too.
      R"({"s":"\ud800"})", R"({"s":"\udc00"})", R"({"s":"\ud800\u0041"})", R"({"s":"\x"})",
      R"({"s":"\u12G4"})", "{\"s\":\"a\x01\"}", R"({"n":01})", R"({"n":1.})",
      R"({"n":-})", R"({"n":1e})", R"({"n":1e999})", R"({"n":+1})", R"({"t":tru})",
      R"({"t":nul})", R"({"a":[1,]})", R"({"a":[1 2]})", R"({"o":{"k" 1}})", R"({"o":{,}})",
      R"({"o":{"k":1,}})", R"({'k':1})", R"({"k":1}})", "{\"k\":\"unterminated}"};
  // Judges the list reader by json::parse, so a new body can be added without writing down its
  // expected outcome.
  auto check = [](const std::string& body) {
    SCOPED_TRACE(body);
    const auto doc = json::parse(body);
    const std::string whole = decoded(body, body.size(), FieldMask());
    // Compares the error text as well as the items, so positions named in parse errors must not
    // shift with the size of the pieces.
    for (size_t size : {size_t(1), size_t(5)}) EXPECT_EQ(decoded(body, size, FieldMask()), whole);
    // Valid JSON is not enough: a body the parser takes is still refused unless it is an object
    // with an array under "items".
    if (doc && doc->is_object() && doc->contains("items") && (*doc)["items"].is_array()) {
      EXPECT_EQ(whole, (*doc)["items"].dump() + " continue=");
    } else {
      EXPECT_TRUE(whole.starts_with("unable to decode the server's answer: ")) << whole;
    }
  };
  // Wraps the text as the one entry of a list. The unterminated string therefore swallows the
  // closing brackets and runs into the end of the body.
  for (const auto& item : items) check(R"({"items":[)" + item + "]}");
  // The answer itself: a byte order mark, text after the answer, an answer that is not a list.
  check("\xEF\xBB\xBF{\"items\":[1]}");
  // Two of the three bytes of the mark. Whatever the whole-document parser makes of it, the list
  // reader must do the same.
  check("\xEF\xBB{\"items\":[1]}");
  check(R"({"items":[1]} x)");
  check(R"({"items":[1]} {})");
  check("");
  check("   ");
  EXPECT_EQ(decoded(R"("text")", 2, FieldMask()), "unable to decode the server's answer: not a list");
  // The position counts from 0: the object takes bytes 0 to 12, the space is byte 13 and the x is
  // byte 14.
  EXPECT_EQ(decoded(R"({"items":[1]} x)", 100, FieldMask()),
            "unable to decode the server's answer: parse error at byte 14: unexpected text after "
            "the answer");
}

// Values read at paths are those of the item read whole: repeated members, items that are not
// objects, arrays and scalars where a path expects an object, and text buffers reused from an
// item with a longer value.
TEST(DecodeList, FieldsAtPathsAreThoseOfTheWholeItem) {
  const std::vector<std::vector<std::string_view>> paths = {
      {"metadata", "name"}, {"spec", "version"}, {"metadata", "labels"}, {"a", "b", "c"}};
  const std::string body = R"({"items":[
      {"metadata":{"name":"a-rather-long-name-that-needs-the-heap","labels":{"x":"1"}},
       "spec":{"version":"v1"},"a":{"b":{"c":[1,{"d":2}]}}},
      {"metadata":{"name":"b"},"spec":{"version":"v1"},"spec":{"replicas":3}},
      {"spec":{"version":"v1"},"spec":5,"metadata":{"labels":null}},
      {"spec":{"version":7},"a":{"b":[{"c":1}]},"metadata":{"name":"c","name":"d"}},
      {"metadata":{"name":"\u00e9\ud83d\ude00"},"a":{"b":{"c":"x"},"b":{"e":1}}},
      "scalar", [1], {}]})";
  // fields.at(i) below uses the order of `paths`, so the two must stay in step.
  const FieldPaths fieldPaths(paths);
  const auto whole = json::parse(body);
  ASSERT_TRUE(whole.has_value());
  const Json& items = (*whole)["items"];
  for (size_t size : {size_t(1), size_t(3), body.size()}) {
    PiecesSource source(body, size);
    // Index of the item being delivered. It picks the matching element of the whole parse, so the
    // comparison also relies on items arriving in document order.
    size_t n = 0;
    auto meta = decodeListFields(source, fieldPaths, [&](const ItemFields& fields) {
      for (size_t i = 0; i < paths.size(); ++i) {
        const Json* want = at(items[n], std::span<const std::string_view>(paths[i]));
        const Json* got = fields.at(i);
        // Presence is compared before the value. Both sides being null is a match, as for the
        // items "scalar", [1] and {}, where none of the paths leads anywhere.
        EXPECT_EQ(got == nullptr, want == nullptr) << "item " << n << " path " << i;
        if (got && want) EXPECT_EQ(*got, *want) << "item " << n << " path " << i;
      }
      ++n;
      return Result<void>();
    });
    ASSERT_TRUE(meta.has_value()) << meta.error().message();
    // Without this check a reader that stopped early, or delivered nothing at all, would pass the
    // comparisons above.
    EXPECT_EQ(n, items.size());
  }
  // The same failures as whole items.
  PiecesSource broken(R"({"items":[{"metadata":{"name":"a"}},{"spec":{"x":[1,}}]})", 4);
  // The first item is complete and the second breaks inside an array, after the callback may
  // already have run. The failure still has to be the result of the call.
  auto meta = decodeListFields(broken, fieldPaths, [](const ItemFields&) { return Result<void>(); });
  ASSERT_FALSE(meta.has_value());
  EXPECT_TRUE(meta.error().message().starts_with("unable to decode the server's answer: parse error"));
}

// Fields of server objects and kubeconfigs read as their default when absent, null or of another
// type: a wrongly typed field never throws.
TEST(ObjectFields, WrongTypesReadAsTheDefault) {
  const Json obj = Json::parse(
      R"({"s":"text","n":7,"z":null,"b":true,"o":{"s":"inner"},"a":["x"]})");
  EXPECT_EQ(textField(obj, "s"), "text");
  // The other JSON types and a missing key. Null counts as absent too, so it gives the default and
  // not some text for null.
  for (const char* key : {"n", "z", "b", "o", "a", "missing"}) {
    EXPECT_EQ(textField(obj, key), "") << key;
    EXPECT_EQ(textField(obj, key, "dflt"), "dflt") << key;
  }
  EXPECT_TRUE(boolField(obj, "b"));
  for (const char* key : {"s", "n", "z", "o", "missing"}) {
    EXPECT_FALSE(boolField(obj, key)) << key;
    EXPECT_TRUE(boolField(obj, key, true)) << key;
  }
  // The parent may itself be no object, null included. The lookup must then return the default,
  // because a plain JSON member access would throw.
  for (const Json& notObject : {Json("s"), Json(1), Json::array({"s"}), Json()}) {
    EXPECT_EQ(textField(notObject, "s", "d"), "d");
    EXPECT_TRUE(boolField(notObject, "b", true));
  }
}

TEST(Base64, RoundTripAndRejects) {
  // Lengths 0 to 4 cover each padding case: "a" needs two padding signs, "ab" one and "abc" none.
  // The last value has an explicit length, since it starts with a zero byte at which a C string
  // would end.
  for (const std::string& s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto d = base64Decode(base64Encode(s));
    ASSERT_TRUE(d.has_value()) << s;
    EXPECT_EQ(*d, s);
  }
  // Line breaks inside the encoded text are skipped. A character outside the alphabet is refused,
  // and so are three characters with the padding missing.
  EXPECT_EQ(*base64Decode("YWJj\nZA=="), "abcd");
  EXPECT_FALSE(base64Decode("YW*j").has_value());
  EXPECT_FALSE(base64Decode("YWJ").has_value());
}

// ---------- kubeconfig ----------

std::string kubeconfigText(const std::string& ctx, const std::string& server,
                           const std::string& ns = "", const std::string& current = "") {
  // One name serves as cluster, user and context, so the text is complete by itself, and two texts
  // made with the same name collide in all three lists when merged.
  std::string out = "apiVersion: v1\nkind: Config\nclusters:\n- name: " + ctx +
                    "\n  cluster:\n    server: " + server + "\nusers:\n- name: " + ctx +
                    "\n  user:\n    token: tok-" + ctx + "\ncontexts:\n- name: " + ctx +
                    "\n  context:\n    cluster: " + ctx + "\n    user: " + ctx + "\n";
  // Has to come directly after the context entry: the indentation of four spaces puts the line
  // inside that mapping.
  if (!ns.empty()) out += "    namespace: " + ns + "\n";
  out += "current-context: \"" + current + "\"\n";
  return out;
}

TEST(Kubeconfig, KubeconfigListMergesFirstDefinitionWins) {
  TempDir tmp;
  auto a = tmp.path() / "a";
  auto b = tmp.path() / "b";
  spit(a, kubeconfigText("one", "https://a:1", "", ""));
  spit(b, kubeconfigText("one", "https://b:1", "nsb", "two"));
  auto c = tmp.path() / "c";
  spit(c, kubeconfigText("two", "https://c:1", "nsc", "one"));
  // The list names a file that does not exist and has an empty entry between two colons. Both are
  // passed over without an error.
  ScopedEnv env("KUBECONFIG", a.string() + ":" + (tmp.path() / "missing").string() +
                                  "::" + b.string() + ":" + c.string());
  EXPECT_EQ(defaultKubeconfigPath(), a.string());
  auto cfg = loadKubeconfig("");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->currentContext(), "two");  // first non-empty current context
  // "one" is defined in a and in b, and the earlier file wins. The second file does supply the
  // current context, whose definition comes from the third.
  EXPECT_EQ((*cfg->cluster("one"))["server"], "https://a:1");
  EXPECT_EQ((*cfg->cluster("two"))["server"], "https://c:1");
  EXPECT_EQ(*cfg->contextNamespace(""), "nsc");
  // Definitions are taken whole, not merged field by field: b gives "one" the namespace nsb, but
  // the entry from a has none, so the answer is the default namespace.
  EXPECT_EQ(*cfg->contextNamespace("one"), "default");
  auto missing = cfg->contextNamespace("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "context \"nope\" does not exist");
}

TEST(Kubeconfig, RelativePathsResolveAgainstTheirFile) {
  TempDir tmp;
  spit(tmp.path() / "sub/ca.crt", "CA PEM");
  spit(tmp.path() / "sub/token", "  secret-token\n");
  spit(tmp.path() / "sub/config", R"(apiVersion: v1
kind: Config
clusters:
- name: c
  cluster: {server: "https://h:6443", certificate-authority: ca.crt, tls-server-name: api.local, proxy-url: "http://proxy:3128"}
users:
- name: u
  user: {tokenFile: token}
contexts:
- name: x
  context: {cluster: c, user: u}
current-context: x
)");
  auto cfg = loadKubeconfigFile((tmp.path() / "sub/config").string());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  auto rc = restConfigFromKubeconfig(*cfg, "");
  ASSERT_TRUE(rc.has_value()) << rc.error().message();
  // ca.crt and token are named without a folder and lie beside the kubeconfig in sub/, so finding
  // them shows that paths start from the file's own folder and not from the working directory. The
  // white space around the token is trimmed.
  EXPECT_EQ(rc->caData, "CA PEM");
  EXPECT_EQ(rc->bearerToken, "secret-token");
  EXPECT_EQ(rc->tlsServerName, "api.local");
  EXPECT_EQ(rc->proxyUrl, "http://proxy:3128");
  // redacted() is the form meant for output, so the token read from the file must not appear in
  // it.
  EXPECT_EQ(rc->redacted().find("secret-token"), std::string::npos);
}

TEST(Kubeconfig, RestConfigErrors) {
  auto cfg = Kubeconfig::parse(R"(
clusters:
- {name: c, cluster: {server: "https://h:1", certificate-authority-data: "!!notbase64"}}
- {name: empty, cluster: {}}
users:
- {name: half, user: {client-certificate-data: Q0VSVA==}}
contexts:
- {name: badca, context: {cluster: c}}
- {name: noserver, context: {cluster: empty}}
- {name: nocluster, context: {cluster: gone}}
- {name: halfcert, context: {cluster: empty, user: half}}
)");
  ASSERT_TRUE(cfg.has_value());
  // The first case passes no context and the text sets no current-context, which reads as having
  // no configuration at all; a named but unknown context gets a different message. The certificate
  // error names the cluster c and not the context badca that led to it.
  struct Case {
    const char* context;
    const char* message;
  } cases[] = {
      {"", "invalid configuration: no configuration has been provided"},
      {"missing", "context was not found for specified context: missing"},
      {"nocluster", "cluster \"gone\" referenced by context \"nocluster\" was not found"},
      {"noserver", "invalid configuration: no server found for cluster \"empty\""},
      {"badca", "unable to decode certificate-authority for c: illegal base64 data"},
  };
  for (const auto& c : cases) {
    auto rc = restConfigFromKubeconfig(*cfg, c.context);
    ASSERT_FALSE(rc.has_value()) << c.context;
    EXPECT_EQ(rc.error().message(), c.message) << c.context;
  }
}

TEST(Kubeconfig, MergeFileKeepsOrSwitchesContextAndWrites0600) {
  TempDir tmp;
  auto target = (tmp.path() / "dir/config").string();
  // A missing target receives the new kubeconfig as it is.
  ASSERT_TRUE(mergeKubeconfigFile(kubeconfigText("one", "https://a:1", "", "one"), target,
                                  CurrentContext::Keep));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The file holds credentials, so a newly created one must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Same name replaced, current context kept.
  ASSERT_TRUE(
      mergeKubeconfigFile(kubeconfigText("one", "https://new:1", "", "one") + "preferences: {}\n",
                          target, CurrentContext::Keep));
  // The incoming text names "two" as its current context. Keep must ignore that, so "one" is still
  // current below, although the context "two" itself is added.
  ASSERT_TRUE(mergeKubeconfigFile(kubeconfigText("two", "https://b:1", "", "two"), target,
                                  CurrentContext::Keep));
  auto cfg = loadKubeconfigFile(target);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->currentContext(), "one");
  EXPECT_EQ((*cfg->cluster("one"))["server"], "https://new:1");
  EXPECT_EQ(cfg->contextNames(), (std::vector<std::string>{"one", "two"}));
  // Switching takes the new file's context.
  ASSERT_TRUE(mergeKubeconfigFile(kubeconfigText("three", "https://c:1", "", "three"), target,
                                  CurrentContext::Switch));
  EXPECT_EQ(loadKubeconfigFile(target)->currentContext(), "three");
  // Nothing else left behind in the directory (the temporary file was renamed).
  int files = 0;
  // Counts the entries of the folder; the loop variable itself is not needed, hence maybe_unused.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tmp.path() / "dir")) ++files;
  EXPECT_EQ(files, 1);
  auto bad = mergeKubeconfigFile("clusters: [", target, CurrentContext::Keep);
  ASSERT_FALSE(bad.has_value());
  // Text that does not parse as YAML is reported as a loading error with this prefix.
  EXPECT_TRUE(bad.error().message().starts_with("unable to load kubeconfig: "));
}

// A kubeconfig kept as a link (relative, through a second link) is written through: the links
// stay links and their final target gets the merged file.
TEST(Kubeconfig, MergeWritesThroughSymbolicLinks) {
  TempDir tmp;
  const auto real = tmp.path() / "dotfiles/kube/config";
  std::filesystem::create_directories(real.parent_path());
  ASSERT_TRUE(mergeKubeconfigFile(kubeconfigText("one", "https://a:1", "", "one"), real.string(),
                                  CurrentContext::Keep));
  std::filesystem::create_directories(tmp.path() / "home/.kube");
  // Relative targets start from the folder that holds the link: ../../middle seen from home/.kube
  // is the link in the temporary root, and dotfiles/kube/config seen from there is the real file.
  // Resolving them against the working directory would miss both.
  std::filesystem::create_symlink("dotfiles/kube/config", tmp.path() / "middle");
  std::filesystem::create_symlink("../../middle", tmp.path() / "home/.kube/config");
  const auto link = (tmp.path() / "home/.kube/config").string();

  ASSERT_TRUE(mergeKubeconfigFile(kubeconfigText("two", "https://b:1", "", "two"), link,
                                  CurrentContext::Keep));
  // is_symlink looks at the link itself. Renaming a temporary file over the given path would leave
  // a regular file here and the old contents at the real target.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::is_symlink(tmp.path() / "middle"));
  auto cfg = loadKubeconfigFile(real.string());
  ASSERT_TRUE(cfg.has_value());
  // Read through the real path, so "one" from the first merge and "two" written through the link
  // must have met in the same file.
  EXPECT_EQ(cfg->contextNames(), (std::vector<std::string>{"one", "two"}));
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A loop of links is an error, not a hang, and nothing is written.
  std::filesystem::create_symlink("loop-b", tmp.path() / "loop-a");
  std::filesystem::create_symlink("loop-a", tmp.path() / "loop-b");
  auto loop = mergeKubeconfigFile(kubeconfigText("x", "https://x:1", "", "x"),
                                  (tmp.path() / "loop-a").string(), CurrentContext::Keep);
  EXPECT_FALSE(loop.has_value());
}

// ---------- exec credentials ----------

TEST(ExecCredential, ParsesAndNeverQuotesOutput) {
  const std::string v1 = "client.authentication.k8s.io/v1";
  // The second argument is the version the kubeconfig asks for; the output has to carry the same
  // one.
  auto ok = parseExecCredential(
      R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"t0k","expirationTimestamp":"2030-01-02T03:04:05Z"}})",
      v1);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->token, "t0k");
  EXPECT_TRUE(ok->expiry.has_value());
  // Except for the one without a status, the outputs contain "sekrit", so the last check in the
  // loop catches an error that quotes what the plug-in printed.
  struct Case {
    const char* label;
    std::string output;
    const char* message;
  } cases[] = {
      {"not json", "token=sekrit",
       "exec plugin: decoding stdout: the output is not an ExecCredential JSON object"},
      {"wrong version",
       R"({"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"sekrit"}})",
       "exec plugin is configured to use API version client.authentication.k8s.io/v1, plugin "
       "returned version client.authentication.k8s.io/v1beta1"},
      {"no status", R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential"})",
       "exec plugin didn't return a status field"},
      {"half pair",
       R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"clientKeyData":"sekrit"}})",
       "exec plugin returned only certData or keyData"},
      // Wrongly typed fields read as absent (they used to escape as a JSON type error).
      {"kind not a text", R"({"kind":1,"status":{"token":"sekrit"}})",
       "exec plugin: decoding stdout: the output is not an ExecCredential object"},
      {"version not a text",
       R"({"apiVersion":["v1"],"kind":"ExecCredential","status":{"token":"sekrit"}})",
       "exec plugin is configured to use API version client.authentication.k8s.io/v1, plugin "
       "returned version "},
  };
  for (const auto& c : cases) {
    auto r = parseExecCredential(c.output, v1);
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error().message(), c.message) << c.label;
    EXPECT_EQ(r.error().message().find("sekrit"), std::string::npos) << c.label;
  }
}

TEST(ExecCredential, ExpiryBeyondTheClockNeverComes) {
  // A system clock that counts nanoseconds in 64 bits ends in the year 2262, so converting a date
  // in 4060 would overflow. The expiry is set to the largest time point instead, which is never
  // reached.
  auto far = parseExecCredential(
      R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"t","expirationTimestamp":"4060-01-02T03:04:05Z"}})",
      "client.authentication.k8s.io/v1");
  ASSERT_TRUE(far.has_value()) << far.error().message();
  EXPECT_EQ(far->expiry, std::chrono::system_clock::time_point::max());
}

TEST(RateLimiter, BurstThenPaced) {
  // 200 a second with a burst of 200: the first 200 reservations cost no wait, and after that one
  // slot comes free every 5 ms. The 201st must therefore wait, but hardly longer than that; 6 ms
  // leaves room for rounding.
  RateLimiter limiter(200, 200);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(limiter.reserve().count(), 0) << i;
  auto wait = limiter.reserve();
  EXPECT_GT(wait.count(), 0);
  EXPECT_LE(wait, std::chrono::milliseconds(6));
}

// ---------- against the simulator over HTTPS ----------
#ifdef SIM_BIN

Result<std::shared_ptr<Transport>> transportFor(const std::string& path,
                                                const std::string& ctx = "") {
  // BREVIK_TRY returns the first failure to the caller, so a test sees the error of the load or of
  // the configuration in the Result.
  auto cfg = BREVIK_TRY(loadKubeconfigFile(path));
  auto rc = BREVIK_TRY(restConfigFromKubeconfig(cfg, ctx));
  // Short limits, so that a simulator that does not answer fails the test instead of holding it
  // up.
  rc.connectTimeout = std::chrono::seconds(2);
  rc.timeout = std::chrono::seconds(10);
  rc.qps = 200;  // as the access client sets it
  rc.burst = 200;
  return newCurlTransport(rc);
}

// Takes one Secret through its whole life and removes it at the end, so the name must be unused in
// ns1 beforehand. A failing ASSERT leaves this helper only; the calling test goes on.
void crudRoundTrip(const std::shared_ptr<Transport>& transport, const std::string& name) {
  TypedClient client(transport);
  Secret s;
  s.setName(name);
  s.setNamespace("ns1");
  s.setLabel("app", "kube-test");
  // Secret data travels base64-encoded. Written encoded here, the value is read back below as
  // plain "hello", so data() decodes it.
  s.raw()["data"] = {{"value", base64Encode("hello")}};
  ASSERT_TRUE(client.create(s)) << "create";
  // The uid is given by the server, so finding one shows that create() stores the answer in the
  // object passed in.
  EXPECT_FALSE(s.uid().empty());
  auto again = client.create(s);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(ErrorKind::AlreadyExists)) << again.error().message();

  Secret got;
  ASSERT_TRUE(client.get(got, "ns1", name));
  EXPECT_EQ(**got.data("value"), "hello");

  got.setLabel("stage", "updated");
  ASSERT_TRUE(client.update(got)) << "update";
  EXPECT_EQ(*got.label("stage"), "updated");

  // patch() updates `got` from the server's answer: the labels checked below were never set on it
  // locally.
  ASSERT_TRUE(
      client.patch(got, PatchType::MergePatch, R"({"metadata":{"labels":{"merge":"yes"}}})"));
  // A JSON Patch "add" needs its parent to exist. The labels set earlier see to that; on an object
  // without labels this path would fail.
  ASSERT_TRUE(client.patch(got, PatchType::JsonPatch,
                           R"([{"op":"add","path":"/metadata/labels/json","value":"yes"}])"));
  EXPECT_EQ(*got.label("merge"), "yes");
  EXPECT_EQ(*got.label("json"), "yes");

  List<Secret> list;
  // The comma in the selector means "and". The second label came from the JSON patch, so the match
  // also shows that the patch was stored by the server.
  ASSERT_TRUE(
      client.list(list, {.namespaceName = "ns1", .labelSelector = "app=kube-test,json=yes"}));
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(list.items[0].name(), name);
  // Kubernetes servers commonly leave the kind out of list items, but a typed list has to report
  // it all the same.
  EXPECT_EQ(list.items[0].kind(), "Secret");
  List<Secret> byField;
  ASSERT_TRUE(
      client.list(byField, {.namespaceName = "ns1", .fieldSelector = "metadata.name=" + name}));
  EXPECT_EQ(byField.items.size(), 1u);

  ASSERT_TRUE(client.remove(got));
  Secret gone;
  auto missing = client.get(gone, "ns1", name);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(isNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "secrets \"" + name + "\" not found");
}

TEST(SimulatorE2E, CrudWithClientCertificateTokenAndExecPlugin) {
  kubetest::Sim sim;
  ASSERT_TRUE(sim.ready());
  {
    // The same round trip runs with three kinds of credentials against one simulator. The names
    // differ, so a Secret left by a failed run cannot disturb the next.
    auto t = transportFor(sim.kubeconfig().string());
    ASSERT_TRUE(t.has_value()) << t.error().message();
    crudRoundTrip(*t, "by-cert");
    DiscoveryClient discovery(*t);
    auto v = discovery.serverVersion();
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_TRUE(v->gitVersion.starts_with("v1.")) << v->gitVersion;
  }
  {
    auto t = transportFor(sim.tokenKubeconfig().string());
    ASSERT_TRUE(t.has_value()) << t.error().message();
    crudRoundTrip(*t, "by-token");
  }
  // Exec plug-in: a script that prints the simulator's token, counting its runs.
  auto tokenCfg = loadKubeconfigFile(sim.tokenKubeconfig().string());
  ASSERT_TRUE(tokenCfg.has_value());
  auto ctx = tokenCfg->context("");
  ASSERT_TRUE(ctx.has_value());
  std::string token = (*tokenCfg->user(ctx->user))["token"];
  auto plugin = sim.tmp() / "cred-plugin.sh";
  auto counter = sim.tmp() / "runs";
  // The script exits with 3 unless KUBERNETES_EXEC_INFO mentions ExecCredential, takes the token
  // from its first argument and logs to the file named by COUNTER. A request that succeeds
  // therefore proves that the info variable, the arguments and the configured environment all
  // reached the plug-in.
  spit(plugin,
       "#!/bin/sh\necho run >> \"$COUNTER\"\n"
       "case \"$KUBERNETES_EXEC_INFO\" in *ExecCredential*) ;; *) exit 3;; esac\n"
       "printf "
       "'{\"apiVersion\":\"client.authentication.k8s.io/v1beta1\",\"kind\":\"ExecCredential\","
       "\"status\":{\"token\":\"%s\"}}' \"$1\"\n",
       std::filesystem::perms::owner_all);
  Json user = {{"exec",
                {{"apiVersion", "client.authentication.k8s.io/v1beta1"},
                 {"command", plugin.string()},
                 {"args", {token}},
                 {"env", {{{"name", "COUNTER"}, {"value", counter.string()}}}}}}};
  Kubeconfig execCfg = *tokenCfg;
  // Replaces the user under its old name in a copy of the configuration, so the context and
  // cluster entries still fit and only the credentials change.
  execCfg.setUser(ctx->user, user);
  auto execPath = (sim.tmp() / "exec.kubeconfig").string();
  ASSERT_TRUE(writeKubeconfigFile(execCfg, execPath));
  auto t = transportFor(execPath);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  crudRoundTrip(*t, "by-exec");
  // Cached for the process: one run for all the requests above.
  EXPECT_EQ(slurp(counter), "run\n");
}

TEST(SimulatorE2E, ConcurrentListsShareOneClient) {
  kubetest::Sim sim;
  ASSERT_TRUE(sim.ready());
  auto t = transportFor(sim.kubeconfig().string());
  ASSERT_TRUE(t.has_value());
  // One client, and so one transport, serves all four threads without a lock around it in this
  // test; that sharing is what is being checked.
  TypedClient client(*t);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        List<Namespace> list;
        // A failed list is just not counted, so even a single failure leaves the total below 4 *
        // 10 = 40.
        if (client.list(list)) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 40);
}

TEST(SimulatorE2E, StreamedBodiesComeWholeInBoundedPiecesToASlowReader) {
  kubetest::Sim sim;
  ASSERT_TRUE(sim.ready());
  auto t = transportFor(sim.kubeconfig().string());
  ASSERT_TRUE(t.has_value()) << t.error().message();
  // 3 MB of configuration maps, each with its own filler.
  RestClient rest(*t);
  // Eight maps of 400 KiB filled with the letters a to h. Different letters make a piece that is
  // lost, repeated or out of order show up in the comparison at the end.
  constexpr int kMaps = 8;
  for (int i = 0; i < kMaps; ++i) {
    Json cm = {{"apiVersion", "v1"},
               {"kind", "ConfigMap"},
               {"metadata", {{"name", fmt::format("big-{}", i)}, {"namespace", "ns1"}}},
               {"data", {{"filler", std::string(400 * 1024, char('a' + i))}}}};
    ASSERT_TRUE(rest.call("POST", "/api/v1/namespaces/ns1/configmaps", cm.dump(),
                          "application/json"));
  }
  // A reader that falls behind: the network could hand over megabytes between two pulls.
  size_t pieces = 0, largest = 0;
  std::string body;
  Request req;
  req.path = "/api/v1/namespaces/ns1/configmaps";
  auto resp = (*t)->stream(req, [&](BodySource& source) -> Result<void> {
    for (;;) {
      // Pauses before the first six pulls, about 180 ms in total, so that data can pile up while
      // the reader is behind. The remaining pulls run at full speed to keep the test short.
      if (pieces < 6) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      auto piece = BREVIK_TRY(source.next());
      // An empty piece is the end of the body. A transfer error leaves the loop through BREVIK_TRY
      // instead and becomes the result of stream().
      if (piece.empty()) return {};
      ++pieces;
      largest = std::max(largest, piece.size());
      body.append(piece);
    }
  });
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  // The bound follows the buffer size, with 64 KiB on top, and not the size of the body. It must
  // hold although the reader was asleep while data arrived.
  EXPECT_LE(largest, kStreamBufferBytes + 64 * 1024);
  auto list = Json::parse(body);
  ASSERT_EQ(list["items"].size(), size_t(kMaps));
  for (int i = 0; i < kMaps; ++i) {
    EXPECT_EQ(list["items"][i]["data"]["filler"], std::string(400 * 1024, char('a' + i))) << i;
  }
  // The pooled connection serves the next request as usual.
  auto again = rest.call("GET", "/api/v1/namespaces/ns1/configmaps/big-0");
  ASSERT_TRUE(again) << again.error().message();
}

TEST(SimulatorE2E, WrongCaAndUnreachableServerFailClearly) {
  kubetest::Sim sim;
  ASSERT_TRUE(sim.ready());
  auto cfg = loadKubeconfigFile(sim.kubeconfig().string());
  ASSERT_TRUE(cfg.has_value());
  auto rc = restConfigFromKubeconfig(*cfg, "");
  ASSERT_TRUE(rc.has_value());
  rc->connectTimeout = std::chrono::seconds(2);

  RestConfig wrongCa = *rc;
  wrongCa.caData = rc->certData;  // a certificate that did not sign the server's
  auto t = newCurlTransport(wrongCa);
  ASSERT_TRUE(t.has_value());
  auto v = DiscoveryClient(*t).serverVersion();
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().is(ErrorKind::Unavailable)) << v.error().message();
  // Failures in the TLS handshake have the same form as other transport errors: method and URL
  // first, then the cause.
  EXPECT_TRUE(v.error().message().starts_with("Get \"" + rc->host + "/version\": "))
      << v.error().message();
  EXPECT_NE(v.error().message().find("certificate"), std::string::npos) << v.error().message();
  // The configuration also carries client credentials, and no key text may get into the message.
  EXPECT_EQ(v.error().message().find("PRIVATE KEY"), std::string::npos);

  RestConfig unreachable = *rc;
  unreachable.host = "https://127.0.0.1:1";
  auto u = newCurlTransport(unreachable);
  ASSERT_TRUE(u.has_value());
  auto start = std::chrono::steady_clock::now();
  auto uv = DiscoveryClient(*u).serverVersion();
  ASSERT_FALSE(uv.has_value());
  EXPECT_TRUE(uv.error().is(ErrorKind::Unavailable)) << uv.error().message();
  // The connect limit is 2 s. Five seconds leave a margin, but still catch an attempt that runs on
  // to a much longer limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // tls-server-name: connect to 127.0.0.1 but verify a name the certificate does not carry.
  RestConfig otherName = *rc;
  // The .invalid domain is reserved and never assigned to a real host. The connection still goes
  // to the address in `host`; only the name checked against the certificate changes.
  otherName.tlsServerName = "not-the-server.invalid";
  auto n = newCurlTransport(otherName);
  ASSERT_TRUE(n.has_value());
  auto nv = DiscoveryClient(*n).serverVersion();
  ASSERT_FALSE(nv.has_value());
  EXPECT_TRUE(nv.error().is(ErrorKind::Unavailable)) << nv.error().message();
}

// A busy or briefly unavailable server is asked again after its Retry-After: reads and PUTs on
// 503, anything on 429, a bounded number of times; a POST that met 503 is not repeated. A
// server that sends nothing is given up on after the stall limit.
TEST(SimulatorE2E, RetriesBusyServersAndGivesUpOnSilentOnes) {
  // A count limits how often a fault strikes, and without one it stays. So GET on the secrets of
  // ns1 fails twice and then works, each POST path fails once, and GET on the configuration maps
  // fails for good.
  kubetest::Sim sim({"--fault", "verb=GET,path=/api/v1/namespaces/ns1/secrets,status=503,count=2",
                     "--fault", "verb=POST,path=/api/v1/namespaces/ns1/configmaps,status=503,count=1",
                     "--fault", "verb=POST,path=/api/v1/namespaces/ns1/secrets,status=429,count=1",
                     "--fault", "verb=GET,path=/api/v1/namespaces/ns1/configmaps,status=503",
                     "--fault", "verb=GET,path=/api/v1/namespaces/ns2/secrets,delay=6s"});
  ASSERT_TRUE(sim.ready());
  auto cfg = loadKubeconfigFile(sim.kubeconfig().string());
  ASSERT_TRUE(cfg.has_value());
  auto rc = restConfigFromKubeconfig(*cfg, "");
  ASSERT_TRUE(rc.has_value());
  // Well below the 6 s delay of the ns2 fault, so that request must be ended by the client and not
  // by the server's answer.
  rc->stallTimeout = std::chrono::seconds(1);
  auto t = newCurlTransport(*rc);
  ASSERT_TRUE(t.has_value());

  auto list = (*t)->roundTrip({.path = "/api/v1/namespaces/ns1/secrets"});
  ASSERT_TRUE(list.has_value()) << list.error().message();
  // Two answers of 503 are used up by retries inside the transport, and the caller sees only the
  // third.
  EXPECT_EQ(list->status, 200);

  const std::string cm = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c1"}})";
  auto post = (*t)->roundTrip({.method = "POST", .path = "/api/v1/namespaces/ns1/configmaps",
                               .body = cm, .contentType = "application/json"});
  ASSERT_TRUE(post.has_value());
  // The fault strikes once, so a second try would have succeeded. Getting the 503 back proves that
  // there was none: the server might have acted on the first POST, and repeating it could create
  // the object twice.
  EXPECT_EQ(post->status, 503);

  const std::string secret = R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s1"}})";
  auto busy = (*t)->roundTrip({.method = "POST", .path = "/api/v1/namespaces/ns1/secrets",
                               .body = secret, .contentType = "application/json"});
  ASSERT_TRUE(busy.has_value());
  // 429 means that the request was turned away before being carried out, so even a POST can be
  // repeated. The 201 comes from the second try.
  EXPECT_EQ(busy->status, 201);

  // Always unavailable: the answer after the last retry is the caller's.
  auto down = (*t)->roundTrip({.path = "/api/v1/namespaces/ns1/configmaps"});
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->status, 503);
  // Counts the attempts in the simulator's request log, which also shows the retries that the
  // transport hides from its caller.
  auto tries = [&] {
    const std::string log = slurp(sim.requestsLog());
    const std::string line = R"("verb":"GET","path":"/api/v1/namespaces/ns1/configmaps")";
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  // The log line of the last answer may land just after the answer itself.
  for (int i = 0; i < 100 && tries() < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The first attempt and five retries. The number is fixed here, so a change of the retry limit
  // has to change this line and the loop above together.
  EXPECT_EQ(tries(), 6u);

  auto start = std::chrono::steady_clock::now();
  auto silent = (*t)->roundTrip({.path = "/api/v1/namespaces/ns2/secrets"});
  ASSERT_FALSE(silent.has_value());
  // Less than the server's delay of 6 s, so the client did not simply wait for the late answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(silent.error().message().starts_with("Get \"" + rc->host +
                                                   "/api/v1/namespaces/ns2/secrets\": "))
      << silent.error().message();
}

// A request sent while an operation's deadline is in force ends with it, long before the stall
// limit; one sent after it has passed never reaches the server; a Retry-After that would outlast
// it is not waited for.
TEST(SimulatorE2E, RequestsEndWithTheDeadlineOfTheirOperation) {
  kubetest::Sim sim({"--fault", "verb=GET,path=/api/v1/namespaces/slow/secrets,delay=20s",
                     "--fault",
                     "verb=GET,path=/api/v1/namespaces/busy/secrets,status=429,retry-after=8"});
  ASSERT_TRUE(sim.ready());
  auto cfg = loadKubeconfigFile(sim.kubeconfig().string());
  ASSERT_TRUE(cfg.has_value());
  auto rc = restConfigFromKubeconfig(*cfg, "");
  ASSERT_TRUE(rc.has_value());
  // Guards the test's own premise: with a stall limit of 30 s, a request delayed by 20 s cannot be
  // ended by that limit, so the deadline must be what ends it.
  ASSERT_EQ(rc->stallTimeout, std::chrono::seconds(30));
  auto t = newCurlTransport(*rc);
  ASSERT_TRUE(t.has_value());

  const auto start = std::chrono::steady_clock::now();
  {
    // The busy server asks for 8 s; the operation has less left, so its answer is the caller's.
    deadline::Scope scope(deadline::in(std::chrono::seconds(3)));
    auto busy = (*t)->roundTrip({.path = "/api/v1/namespaces/busy/secrets"});
    ASSERT_TRUE(busy.has_value()) << busy.error().message();
    // Without the deadline the transport would wait the 8 s and ask again. Here the 429 is handed
    // over as a normal answer and not turned into a timeout error.
    EXPECT_EQ(busy->status, 429);
  }
  {
    deadline::Scope scope(deadline::in(std::chrono::seconds(1)));
    auto slow = (*t)->roundTrip({.path = "/api/v1/namespaces/slow/secrets"});
    ASSERT_FALSE(slow.has_value());
    // The kind must be Timeout, so that callers can tell an expired deadline from an unreachable
    // server, which reads as Unavailable.
    EXPECT_TRUE(slow.error().is(ErrorKind::Timeout)) << slow.error().message();
    EXPECT_TRUE(slow.error().message().starts_with("Get \"" + rc->host +
                                                   "/api/v1/namespaces/slow/secrets\": "))
        << slow.error().message();
  }
  // Covers both scopes. Waiting out the Retry-After would take 8 s by itself and the slow answer
  // 20 s, so staying below 8 s rules out either.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));

  {
    // A deadline one second in the past. The request has to fail before it is sent, with a fixed
    // text in place of a cause from curl.
    deadline::Scope passed(deadline::in(-std::chrono::seconds(1)));
    auto late = (*t)->roundTrip({.path = "/api/v1/namespaces/late/secrets"});
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().message(),
              "Get \"" + rc->host + "/api/v1/namespaces/late/secrets\": context deadline exceeded");
  }
  // Outside the scopes no deadline is left behind.
  auto fine = (*t)->roundTrip({.path = "/api/v1/namespaces/late/secrets"});
  ASSERT_TRUE(fine.has_value()) << fine.error().message();
  EXPECT_EQ(fine->status, 200);
  const std::string log = slurp(sim.requestsLog());
  size_t lateRequests = 0;
  const std::string line = R"("path":"/api/v1/namespaces/late/secrets")";
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
    ++lateRequests;
  }
  // Two requests were made for this path, one under the passed deadline and one after its scope
  // had ended. A single log line shows that the first never left the client.
  EXPECT_EQ(lateRequests, 1u);
}

TEST(SimulatorE2E, TokenNeverInErrors) {
  kubetest::Sim sim;
  ASSERT_TRUE(sim.ready());
  auto cfg = loadKubeconfigFile(sim.tokenKubeconfig().string());
  ASSERT_TRUE(cfg.has_value());
  auto rc = restConfigFromKubeconfig(*cfg, "");
  ASSERT_TRUE(rc.has_value());
  // Replaces the valid token read from the kubeconfig, so the server answers 401 and the error
  // path runs with a text that is easy to search for.
  rc->bearerToken = "wrong-secret-token";
  auto t = newCurlTransport(*rc);
  ASSERT_TRUE(t.has_value());
  TypedClient client(*t);
  Secret s;
  auto r = client.get(s, "ns1", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::Unauthorized)) << r.error().message();
  EXPECT_EQ(r.error().message().find("wrong-secret-token"), std::string::npos);
  // Checked on the changed configuration as well, so redacted() has to hide whatever token is set
  // at the time and not just the one that was loaded.
  EXPECT_EQ(rc->redacted().find("wrong-secret-token"), std::string::npos);
}

#endif  // SIM_BIN

}  // namespace
}  // namespace brevik::kube
