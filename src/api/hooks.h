// Every file of the C interface installs the application layer's hooks
// (messaging/application_hooks.h) while the library is loaded, or, linked
// statically, as soon as any of them is linked in: no exported call can
// reach dispatch before they are in place.
#pragma once

#include "app/app.h"

namespace {
[[maybe_unused]] const bool application_hooks_installed =
    (zelm::app::install_application_hooks(), true);
} // namespace
