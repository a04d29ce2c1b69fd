// The generated device module and its loader (typed in device/wasm/js).
declare module '@device-module/veltrix-device.mjs' {
  const createVeltrixDevice: (args: object) => Promise<unknown>;
  export default createVeltrixDevice;
}
declare module '@device-module/device-runtime.mjs' {
  export * from '@device-module/device-runtime';
}
declare module '@device-module/veltrix-device.wasm?url' {
  const url: string;
  export default url;
}
