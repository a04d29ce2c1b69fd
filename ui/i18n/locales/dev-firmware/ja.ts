// Texts of the developer view's firmware and bootloader entries.
export default {
  devFw: {
    upload: {
      title: 'ファームウェアを書き込む',
      desc: '.bin または .hex のファームウェアを選び、検査してからブートローダー経由で書き込みます。開始前に現在の設定をバックアップファイルに書き出します。',
      pick: 'ファームウェアを選択 (.bin / .hex)…',
      change: 'ファイルを変更',
      noFile: 'ファイルが選択されていません',
      done: 'ファームウェアを書き込みました。デバイスを再起動しています',
    },
    cloudFw: {
      title: 'クラウドのファームウェア',
      desc: 'このモデルの最新ファームウェアをクラウドから取得し、SHA-256 を確認してから書き込みます。',
    },
    cloudBl: {
      title: 'クラウドのブートローダー',
      desc: 'このモデルの最新ブートローダーをクラウドから取得し、SHA-256 を確認してから現在のファームウェア経由で書き込みます。',
      done: 'ブートローダーを更新しました',
    },
    fetch: 'クラウドから最新版を取得',
    fetching: '取得中…',
    versions: 'クラウド {latest} · このデバイス {current}',
    none: 'クラウドにこのモデルのバージョンはありません',
    failed: 'クラウドからの取得に失敗しました：{msg}',
    noChecksum: 'クラウドの記録に SHA-256 チェックサムがないため拒否しました',
    mismatch: 'ダウンロード内容が SHA-256 チェックサムと一致しないため拒否しました',
    verified: 'SHA-256 を確認しました',
  },
};
