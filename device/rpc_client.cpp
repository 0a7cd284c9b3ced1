// The I/O service exchange goes to the platform's back ends.
#include "device/rpc_client.h"

#include "platform/backend_registry.h"

namespace r5::rpc {

call_result call(uint8_t *msg, size_t size) { return platform::call_io_service(msg, size); }

}  // namespace r5::rpc
