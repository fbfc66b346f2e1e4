/*
 * Returns the program name open as the browser opener on macOS.
 */
#include "platform/browser.h"

namespace platform::detail {

const char* browser_opener() { return "open"; }

}  // namespace platform::detail
