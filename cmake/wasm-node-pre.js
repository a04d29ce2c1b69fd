// Node 20 has a global fetch that cannot read file paths, which this
// Emscripten's loader tries first; hand it the bytes instead.
if (typeof process === 'object' && typeof require === 'function' && !Module['wasmBinary']) {
  Module['wasmBinary'] = require('fs').readFileSync(__filename.replace(/\.js$/, '.wasm'));
}
