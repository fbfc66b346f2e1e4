/*
 * On Linux a browser is opened through the xdg-open command.
 */
#include "platform/browser.h"

namespace platform::detail {

const char* browser_opener() { return "xdg-open"; }

}  // namespace platform::detail
