// The part of the WebHID interface the browser bridge uses.

export interface HidReportItemLike {
  reportSize?: number;
  reportCount?: number;
}

export interface HidReportInfoLike {
  reportId?: number;
  items?: HidReportItemLike[];
}

export interface HidCollectionLike {
  usagePage?: number;
  usage?: number;
  inputReports?: HidReportInfoLike[];
  outputReports?: HidReportInfoLike[];
  featureReports?: HidReportInfoLike[];
  children?: HidCollectionLike[];
}

export interface HidInputReportEventLike {
  reportId: number;
  data: DataView;
}

export interface HidDeviceLike {
  vendorId: number;
  productId: number;
  productName: string;
  opened: boolean;
  collections: HidCollectionLike[];
  open(): Promise<void>;
  close(): Promise<void>;
  sendReport(reportId: number, data: Uint8Array): Promise<void>;
  addEventListener(type: 'inputreport', cb: (e: HidInputReportEventLike) => void): void;
  removeEventListener(type: 'inputreport', cb: (e: HidInputReportEventLike) => void): void;
}

export interface HidConnectionEventLike {
  device: HidDeviceLike;
}

export interface HidLike {
  getDevices(): Promise<HidDeviceLike[]>;
  requestDevice(options: {
    filters: { vendorId?: number; productId?: number; usagePage?: number; usage?: number }[];
  }): Promise<HidDeviceLike[]>;
  addEventListener(type: 'connect' | 'disconnect', cb: (e: HidConnectionEventLike) => void): void;
  removeEventListener(type: 'connect' | 'disconnect', cb: (e: HidConnectionEventLike) => void): void;
}
