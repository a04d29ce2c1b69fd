// JS side of the device layer's C ABI. The loader installs `Module.veltrixHost`
// before the runtime starts; these imports only forward to it.
mergeInto(LibraryManager.library, {
  vx_js_set_timer: function (id, ms) {
    Module.veltrixHost.setTimer(id, ms);
  },
  vx_js_clear_timer: function (id) {
    Module.veltrixHost.clearTimer(id);
  },
  vx_js_now: function () {
    return Module.veltrixHost.now();
  },
  vx_js_schedule_drain: function () {
    Module.veltrixHost.scheduleDrain();
  },
  vx_js_call_done: function (callId, reply) {
    Module.veltrixHost.callDone(callId, UTF8ToString(reply));
  },
  vx_js_bridge_call: function (opId, fn, args) {
    Module.veltrixHost.bridgeCall(opId, UTF8ToString(fn), UTF8ToString(args));
  },
});
