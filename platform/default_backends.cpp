// The back ends a Linux process consults by default: the virtual device bus
// while $R5_VDEV_DIR names one, hidraw, SCSI generic, the I/O service's
// socket.
#include <cstdlib>

#include "platform/backend_registry.h"
#include "platform/hidraw_port.h"
#include "platform/io_service_socket.h"
#include "platform/sg_disk.h"
#include "platform/vdev_backend.h"

namespace r5::platform {

backend_list default_backends() {
    backend_list list;
    const char *bus = std::getenv("R5_VDEV_DIR");
    if (bus != nullptr && bus[0] != '\0')
        list.push_back(std::make_shared<vdev::bus_backend>(bus));
    list.push_back(hidraw::backend());
    list.push_back(sg_disk::backend());
    list.push_back(io_service::backend());
    return list;
}

}  // namespace r5::platform
