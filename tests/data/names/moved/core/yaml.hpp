/*
 * Defines the empty error type that yaml's debug and show take.
 */
#pragma once
namespace yaml {
struct Error {};
}
