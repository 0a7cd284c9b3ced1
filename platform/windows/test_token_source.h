// The switch through which a test run replaces a Windows program's device
// back ends with an in-process token. A program that offers it registers a
// source once (the DLL and the plugin host do, from
// vtoken/in_process_switch.cpp); the defaults then use the source instead of
// the machine's devices only while $R5_TEST_INPROC_TOKEN is "1". Without a
// registered source, or with the variable unset, the machine's devices are
// used: the switch is never on by default.
#pragma once

#include "platform/backend_registry.h"

namespace r5::platform::win {

using backend_source = backend_list (*)();

void set_test_token_source(backend_source source);

// Whether $R5_TEST_INPROC_TOKEN asks for the in-process token.
bool test_token_requested();

}  // namespace r5::platform::win
