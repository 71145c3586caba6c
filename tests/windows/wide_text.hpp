#pragma once

// UTF-8 <-> UTF-16 for the Windows tests and their helper programs, written against
// Windows directly rather than the platform layer under test.

#include <string>
#include <string_view>

namespace kestrune::testing_windows {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

}  // namespace kestrune::testing_windows
