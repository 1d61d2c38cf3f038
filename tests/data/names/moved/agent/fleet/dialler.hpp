#pragma once
// Moved here from peer/ without its names.
namespace peer {
struct DialBackoff {};
}
