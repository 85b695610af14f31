// Placeholders for the waits until the wait engine is connected to the access client. Each
// reports that it is unavailable instead of pretending to have waited.
#include <fmt/format.h>

#include "clusterclient/clusterclient.hpp"

namespace brevik::clusterclient {
namespace {
// Returns std::unexpected, not a Result, so each wait can return it directly and it converts to
// that wait's Result<void>. For "WaitForClusterReady" the text is "WaitForClusterReady is not
// available in this build".
std::unexpected<Error> unavailable(std::string_view what) {
  return fail(fmt::format("{} is not available in this build", what), ErrorKind::Internal);
}
}  // namespace

Result<void> ClusterClient::WaitForClusterInitialized(const std::string&, const std::string&) {
  return unavailable("WaitForClusterInitialized");
}
Result<void> ClusterClient::WaitForClusterReady(const std::string&, const std::string&, bool) {
  return unavailable("WaitForClusterReady");
}
Result<void> ClusterClient::WaitForPackageInstall(const std::string&, const std::string&,
                                                  Duration) {
  return unavailable("WaitForPackageInstall");
}
// The object is neither read nor written, the verify callback is not called and the poll options
// have no effect: the call returns its Internal error at once, without sleeping.
Result<void> ClusterClient::WaitForResourceDeletion(kube::Object&, const std::string&,
                                                    const std::string&, const PostVerifyrFunc&,
                                                    const std::optional<PollOptions>&) {
  return unavailable("WaitForResourceDeletion");
}
// The Client pointer is not dereferenced, so null and a live client give the same result.
Result<void> ClusterClient::WaitK8sVersionUpdateForCPNodes(const std::string&, const std::string&,
                                                           const std::string&, Client*) {
  return unavailable("WaitK8sVersionUpdateForCPNodes");
}
Result<void> ClusterClient::WaitK8sVersionUpdateForWorkerNodes(const std::string&,
                                                               const std::string&,
                                                               const std::string&, Client*) {
  return unavailable("WaitK8sVersionUpdateForWorkerNodes");
}

}  // namespace brevik::clusterclient
