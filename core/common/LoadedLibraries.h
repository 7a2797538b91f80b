#pragma once

#include <set>
#include <string>
#include <vector>

namespace ondaro {

// The shared libraries of this process at one moment, by the path they were loaded from. Code that
// loads libraries of its own for a moment (an OpenGL context made to ask for its renderer loads the
// driver) can keep them loaded afterwards: some keep allocations in their globals for the life of
// the process (Mesa's drivers keep the CPU's cache topology), and unloading such a library when the
// display closes leaves those allocations unreachable, which a leak checker then reports at exit
// with frames of a library nobody can name any more.
class LoadedLibraries {
public:
    // The libraries loaded now.
    LoadedLibraries();

    // Keeps every library loaded now that was not loaded when this was made loaded until the
    // process ends, whoever closes it; their paths.
    std::vector<std::string> keepThoseLoadedSince() const;

private:
    std::set<std::string> paths_;
};

} // namespace ondaro
