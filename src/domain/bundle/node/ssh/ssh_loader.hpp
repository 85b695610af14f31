// libssh, opened at run time. The plug-in starts on every command line of the host CLI, and
// libssh with the crypto and Kerberos libraries it pulls in would cost every start, while only
// support bundles over SSH use it. The first SSH connection opens libssh.so.4; until then (and
// if that fails) nothing of it is loaded. The libssh entry points the transport calls are
// defined in ssh_loader.cpp and forward into the opened library, so code includes
// <libssh/libssh.h> and calls libssh as usual — after loadLibssh() succeeded.
#pragma once

#include "util/error.hpp"

namespace brevik::bundle {

// Opens libssh once per process. Fails with "unable to load libssh.so.4: <reason>" or when the
// library lacks a function the transport needs; every later call returns the same result.
[[nodiscard]] Result<void> loadLibssh();

}  // namespace brevik::bundle
