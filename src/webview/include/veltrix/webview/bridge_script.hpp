#pragma once

namespace veltrix::webview {

// The page-side IPC API (window.__VELTRIX_IPC__), see src/webview/README.md.
extern const char* const kBridgeScript;

}  // namespace veltrix::webview
