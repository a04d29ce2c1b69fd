/*
 * Refuses to open a window: prints a hint to stderr and returns 1.
 */
#include <iostream>

#include "veltrix/webview/app.hpp"

namespace veltrix::webview {

int RunApplication(int, char**, const host::Options&) {
  std::cerr << "the window front end is not part of this build yet; use --headless\n";
  return 1;
}

}  // namespace veltrix::webview
