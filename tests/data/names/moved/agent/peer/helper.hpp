#pragma once
// agent::daemon is listed for peer/listener only.
namespace agent::daemon {
struct Helper {};
}
