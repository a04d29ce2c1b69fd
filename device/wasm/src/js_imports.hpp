#pragma once
// Functions the JS side of the module provides (js/library_veltrix.js).
extern "C" {
void vx_js_set_timer(unsigned id, double ms);
void vx_js_clear_timer(unsigned id);
double vx_js_now();
void vx_js_schedule_drain();
// A finished async call: `reply` is {"ok": value} or {"err": "message"}.
void vx_js_call_done(unsigned call_id, const char* reply);
// Calls bridge function `fn` with JSON array `args`; JS answers through
// vx_bridge_done(op_id, ok, text) once the bridge's promise settles.
void vx_js_bridge_call(unsigned op_id, const char* fn, const char* args);
}
