// Texts of the developer view's firmware and bootloader entries.
export default {
  devFw: {
    upload: {
      title: 'Upload firmware',
      desc: 'Pick a .bin or .hex firmware; it is checked, then written through the bootloader. The current configuration is exported to a backup file first.',
      pick: 'Choose firmware (.bin / .hex)…',
      change: 'Change file',
      noFile: 'No file chosen',
      done: 'Firmware written; the device is restarting',
    },
    cloudFw: {
      title: 'Cloud firmware',
      desc: 'Fetch the latest firmware of this model from the cloud, check its SHA-256, then write it.',
    },
    cloudBl: {
      title: 'Cloud bootloader',
      desc: 'Fetch the latest bootloader of this model from the cloud, check its SHA-256, then write it through the running firmware.',
      done: 'Bootloader updated',
    },
    fetch: 'Fetch the latest from the cloud',
    fetching: 'Fetching…',
    versions: 'Cloud {latest} · this device {current}',
    none: 'The cloud has no version for this model',
    failed: 'Cloud fetch failed: {msg}',
    noChecksum: 'The cloud record has no SHA-256 checksum: refused',
    mismatch: 'The download does not match its SHA-256 checksum: refused',
    verified: 'SHA-256 verified',
  },
};
