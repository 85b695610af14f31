// ExecCredential output of a kubeconfig's exec plug-in (kube/exec): a program's standard output,
// read as JSON.
// The output holds secrets: no error may quote the token it carries.
#include "input.hpp"
#include "kube/exec.hpp"

using brevik::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view out = fuzz::text(data, size);
  std::string token;
  if (auto doc = brevik::json::parse(out); doc && doc->is_object()) {
    auto status = doc->find("status");
    if (status != doc->end() && status->is_object()) {
      auto t = status->find("token");
      if (t != status->end() && t->is_string()) token = t->get<std::string>();
    }
  }
  for (const char* version :
       {"client.authentication.k8s.io/v1", "client.authentication.k8s.io/v1beta1"}) {
    auto cred = brevik::kube::parseExecCredential(out, version);
    if (!cred && token.size() >= 8) {
      FUZZ_CHECK(cred.error().message().find(token) == std::string::npos, cred.error().message());
    }
  }
  return 0;
}
