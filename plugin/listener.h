// One web listener on its own thread: plain HTTP, or TLS with the
// certificate file (service_paths.h).
//
// The thread writes "qPlugin path: %s\n" with the program's directory to
// the standard error stream, binds the port text, and for TLS writes
// "SSL cert: %s\n" and loads the certificate. A bind failure ("Error
// starting qPlugin %s\n") or a certificate failure ("Error loading SSL
// cert: %s\n") requests the program's stop with exit code 1. Once serving it
// writes "Starting qPlugin: %s\n" to the standard output.
//
// Each listener serves the document root, the Host and Origin rules and
// the origin allow-list read from the environment when it starts.
#pragma once

#include <memory>
#include <string>

#include "plugin/stop_signal.h"
#include "plugin/supervisor.h"

namespace r5::plugin {

std::unique_ptr<listener_handle> start_listener(int tls_flag, const std::string &port_text,
                                                stop_signal &stop);

}  // namespace r5::plugin
