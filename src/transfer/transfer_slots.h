// The upload, download, folder, delete and progress slots of the service table.
#pragma once

namespace transfer {

// Called by install_services().
void install_transfer_slots();

}  // namespace transfer
