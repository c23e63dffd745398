#ifndef RULETABLE_P_H
#define RULETABLE_P_H

// Internal to the library: the setters of both backends keep their rules in
// tables indexed by the enumeration they serve.

#include <cstddef>

// True when every row stands at the index of its argument; a row out of
// place would apply the wrong setting.
template <typename Rule, std::size_t N>
constexpr bool indexedByArgument(const Rule (&rules)[N])
{
    for (std::size_t i = 0; i < N; ++i) {
        if (static_cast<std::size_t>(rules[i].argument) != i)
            return false;
    }
    return true;
}

// The row for `value`, or null for a number outside the enumeration.
template <typename Rule, std::size_t N, typename Enum>
const Rule *ruleFor(const Rule (&rules)[N], Enum value)
{
    const auto index = static_cast<std::size_t>(value);
    return index < N ? &rules[index] : nullptr;
}

#endif
