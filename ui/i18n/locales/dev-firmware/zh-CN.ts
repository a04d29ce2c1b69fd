// Texts of the developer view's firmware and bootloader entries.
export default {
  devFw: {
    upload: {
      title: '上传固件',
      desc: '选择 .bin 或 .hex 固件，检查后经 Bootloader 烧录。开始前会先把当前配置导出为备份文件。',
      pick: '选择固件 (.bin / .hex)…',
      change: '更换文件',
      noFile: '尚未选择文件',
      done: '固件已烧录，设备正在重启',
    },
    cloudFw: {
      title: '云端固件',
      desc: '从云端获取本型号的最新固件，校验 SHA-256 后烧录。',
    },
    cloudBl: {
      title: '云端 Bootloader',
      desc: '从云端获取本型号的最新 Bootloader，校验 SHA-256 后经当前固件写入。',
      done: 'Bootloader 已更新',
    },
    fetch: '从云端获取最新',
    fetching: '拉取中…',
    versions: '云端 {latest} · 本机 {current}',
    none: '云端暂无该型号的版本',
    failed: '云端获取失败：{msg}',
    noChecksum: '云端记录没有 SHA-256 校验值，已拒绝',
    mismatch: '下载内容与 SHA-256 校验值不符，已拒绝',
    verified: 'SHA-256 校验通过',
  },
};
