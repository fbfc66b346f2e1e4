// Property lists in Apple's binary form for tests, converted from XML by libplist.
#pragma once

#include <string>

namespace testing_support {

// The binary form ("bplist00") of the XML property list `xml`, as libplist writes it.
std::string binary_plist(const std::string& xml);

}  // namespace testing_support
