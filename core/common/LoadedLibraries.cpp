#include "core/common/LoadedLibraries.h"

#include <dlfcn.h>
#include <link.h>

namespace ondaro {

namespace {

// The program itself and the kernel's vDSO have no path to open.
std::set<std::string> loadedPaths() {
    std::set<std::string> paths;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/') {
                static_cast<std::set<std::string>*>(data)->insert(info->dlpi_name);
            }
            return 0;
        },
        &paths);
    return paths;
}

} // namespace

LoadedLibraries::LoadedLibraries()
    : paths_(loadedPaths()) {}

std::vector<std::string> LoadedLibraries::keepThoseLoadedSince() const {
    std::vector<std::string> kept;
    for (const auto& path : loadedPaths()) {
        if (paths_.count(path) != 0) {
            continue;
        }
        // RTLD_NOLOAD opens only what is loaded already; RTLD_NODELETE makes every later close
        // leave it mapped. The reference taken here is given back at once.
        if (void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE)) {
            dlclose(handle);
            kept.push_back(path);
        }
    }
    return kept;
}

} // namespace ondaro
