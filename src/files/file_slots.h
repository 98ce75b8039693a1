// The remote-file slots of the daemon request table, as start-up sees them.
#pragma once

namespace zelm::files {

// Empties every remote-file slot (not the reply slot).
void reset_file_slots();

} // namespace zelm::files
