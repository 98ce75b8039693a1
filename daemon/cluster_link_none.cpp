// The link when the daemon is built without the NATS client: --cluster is
// refused with this reason.
#include "cluster_link.h"

namespace zelm::daemon {

bool ClusterLink::available() {
    return false;
}

std::unique_ptr<ClusterLink> ClusterLink::open(EventLoop&, ClusterOptions, Events,
                                               std::string& error) {
    error = "built without cluster support (the NATS client library libnats was not found)";
    return nullptr;
}

} // namespace zelm::daemon
