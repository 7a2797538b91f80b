/*
 * Reduces the portal's colour scheme to dark or not: only 1 is dark.
 */
#include "app/viewkit/SystemAppearance.h"

namespace ondaro::viewkit {

bool systemPrefersDark(std::optional<std::uint32_t> colorScheme) {
    constexpr std::uint32_t preferDark = 1;
    return colorScheme && *colorScheme == preferDark;
}

} // namespace ondaro::viewkit
