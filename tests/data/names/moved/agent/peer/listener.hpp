#pragma once
// Listed: passes.
namespace agent::daemon {
void peer_listener();
}
