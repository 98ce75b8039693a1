// The application layer's hooks. See application_hooks.h.
#include "messaging/application_hooks.h"

namespace zelm::messaging {

namespace {
// Constant-initialised, so that it is in place before any static
// initialiser runs; set again with the same values by every installer.
ApplicationHooks g_hooks{};
} // namespace

void set_application_hooks(const ApplicationHooks& hooks) {
    g_hooks = hooks;
}

const ApplicationHooks& application_hooks() {
    return g_hooks;
}

} // namespace zelm::messaging
