# Sourced by the build scripts.
# Debian's Emscripten runs its JS optimizer on Node and needs Debian's acorn.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
