// Texts of the developer view's firmware and bootloader entries.
export default {
  devFw: {
    upload: {
      title: '펌웨어 업로드',
      desc: '.bin 또는 .hex 펌웨어를 선택하면 검사한 뒤 부트로더를 통해 기록합니다. 시작 전에 현재 설정을 백업 파일로 내보냅니다.',
      pick: '펌웨어 선택 (.bin / .hex)…',
      change: '파일 변경',
      noFile: '선택한 파일 없음',
      done: '펌웨어를 기록했습니다. 장치가 다시 시작하는 중입니다',
    },
    cloudFw: {
      title: '클라우드 펌웨어',
      desc: '이 모델의 최신 펌웨어를 클라우드에서 가져와 SHA-256을 확인한 뒤 기록합니다.',
    },
    cloudBl: {
      title: '클라우드 부트로더',
      desc: '이 모델의 최신 부트로더를 클라우드에서 가져와 SHA-256을 확인한 뒤 현재 펌웨어를 통해 기록합니다.',
      done: '부트로더를 업데이트했습니다',
    },
    fetch: '클라우드에서 최신 버전 가져오기',
    fetching: '가져오는 중…',
    versions: '클라우드 {latest} · 이 장치 {current}',
    none: '클라우드에 이 모델의 버전이 없습니다',
    failed: '클라우드에서 가져오지 못했습니다: {msg}',
    noChecksum: '클라우드 기록에 SHA-256 체크섬이 없어 거부했습니다',
    mismatch: '다운로드한 내용이 SHA-256 체크섬과 일치하지 않아 거부했습니다',
    verified: 'SHA-256 확인됨',
  },
};
