#pragma once
// agent::daemon is listed for peer/listener, the file, not for every file whose name begins so.
namespace agent::daemon {
struct ListenerPool {};
}
