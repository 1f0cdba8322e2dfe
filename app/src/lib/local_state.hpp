// The managed states of local shells and serial lines: their registries.
// Neither is part of the registry of SSH and remote-desktop sessions.
#pragma once

#include "lib/local_registry.hpp"
#include "local/session.hpp"
#include "serial/session.hpp"

#include <memory>

namespace qarn::app {

struct LocalState {
    std::shared_ptr<SessionRegistry<local::LocalSession>> shells =
        std::make_shared<SessionRegistry<local::LocalSession>>();
};

struct SerialState {
    std::shared_ptr<SessionRegistry<serial::SerialSession>> lines =
        std::make_shared<SessionRegistry<serial::SerialSession>>();
};

} // namespace qarn::app
