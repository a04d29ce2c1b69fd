#pragma once

namespace veltrix::host {

// What the game-state receiver, the analog-key bridge, the sign-in loopback and the updater are built from; tests
// inject their peers here.
struct NetworkServicesConfig {};

}  // namespace veltrix::host
