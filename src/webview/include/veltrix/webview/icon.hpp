#pragma once

namespace veltrix::webview {

// The application icon (packaging/studio.halvik.veltrix.svg), compiled in.
extern const char* const kIconSvg;

}  // namespace veltrix::webview
