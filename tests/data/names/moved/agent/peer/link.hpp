#pragma once
// Follows its folder; the text below names no namespace of its own.
// namespace fleet {
namespace peer::link {
inline const char* text = "namespace fleet {";
inline const char* raw = R"x(namespace fleet { )x";
}  // namespace peer::link
namespace std {
template <class T> struct hash;
}
