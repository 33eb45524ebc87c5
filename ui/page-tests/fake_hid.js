// A stand-in for the browser's HID interface (the WebHID draft), put into a page before its scripts
// run, with keyboards that answer as their firmware does on the vendor interface (usage page 0xFF60):
// 32-byte messages, byte 0 the type. Opened and sent the opening request (type 0), a keyboard names
// its layout ([0] "layout/revision" 0xFE) and then expects the two answers that message asks for
// (type 1 with six zero bytes, then 0xFE), after which it tells its protocol version ([0xFE, v]).
//
// The page's test configures it before loading: window.__fakeHidConfig = { devices: [...] }, each
// device { key, vendorId, productId, productName, usagePages, layout, version, silent, openError }.
// `openError` is thrown by open() as it stands, or, given as { error: "text" }, as an Error.
// Which devices the site may use is kept in the session storage, so a reload finds them granted.
// The test drives it through window.__fakeHid: chooser ("first" or "cancel"), input(key, bytes),
// unplug(key), and reads sent, opened, closed and answersOk.
(() => {
  const config = window.__fakeHidConfig;
  if (!config) return;
  const grantedKey = "fake-hid.granted";
  const granted = new Set(JSON.parse(sessionStorage.getItem(grantedKey) ?? "[]"));
  const saveGranted = () => sessionStorage.setItem(grantedKey, JSON.stringify([...granted]));

  const control = {
    chooser: "first",
    // Choosers refused for want of a user action.
    refusals: 0,
    // Every output report, in order: { key, reportId, bytes }.
    sent: [],
    opened: [],
    closed: [],
    // Per device: whether the answers to its layout message came as expected.
    answersOk: {},
    // Input reports handed to the page, with the page clock's time they were sent at.
    inputAt: [],
  };
  window.__fakeHid = control;

  class FakeConnectionEvent extends Event {
    constructor(type, device) {
      super(type);
      this.device = device;
    }
  }
  class FakeInputReportEvent extends Event {
    constructor(device, reportId, data) {
      super("inputreport");
      this.device = device;
      this.reportId = reportId;
      this.data = data;
    }
  }

  const message = (type, payload = []) => {
    const m = new Uint8Array(32);
    m[0] = type;
    m.set(payload.slice(0, 31), 1);
    return m;
  };

  class FakeHidDevice extends EventTarget {
    #spec;
    #opened = false;
    #expecting = [];
    oninputreport = null;
    constructor(spec) {
      super();
      this.#spec = spec;
      this.vendorId = spec.vendorId;
      this.productId = spec.productId;
      this.productName = spec.productName ?? "";
      this.collections = (spec.usagePages ?? [0xff60]).map((usagePage) => ({
        usagePage, usage: 0x61, type: 1, children: [], inputReports: [], outputReports: [], featureReports: [],
      }));
    }
    get opened() {
      return this.#opened;
    }
    async open() {
      if (this.#opened) throw new DOMException("The device is already open.", "InvalidStateError");
      const e = this.#spec.openError;
      if (e !== undefined) throw typeof e === "object" && e !== null && "error" in e ? new Error(e.error) : e;
      this.#opened = true;
      control.opened.push(this.#spec.key);
    }
    async close() {
      this.#opened = false;
      control.closed.push(this.#spec.key);
    }
    async forget() {
      granted.delete(this.#spec.key);
      saveGranted();
    }
    async sendReport(reportId, data) {
      if (!this.#opened) throw new DOMException("The device must be opened first.", "InvalidStateError");
      const bytes = [...new Uint8Array(data.buffer ?? data, data.byteOffset ?? 0, data.byteLength)];
      control.sent.push({ key: this.#spec.key, reportId, bytes });
      this.#firmware(reportId, bytes);
    }
    // The keyboard's side of the conversation.
    #firmware(reportId, bytes) {
      const spec = this.#spec;
      if (spec.silent || reportId !== 0 || bytes.length !== 32) return;
      const [type] = bytes;
      const want = this.#expecting.shift();
      if (want !== undefined) {
        const same = want.length === 32 && want.every((b, i) => b === bytes[i]);
        control.answersOk[spec.key] = (control.answersOk[spec.key] ?? true) && same;
      }
      if (type === 0 && bytes.every((b) => b === 0)) {
        const text = [...new TextEncoder().encode(spec.layout ?? "aBcD1/x9Yz")];
        this.#expecting = [message(1, [0, 0, 0, 0, 0, 0]), message(0xfe)].map((m) => [...m]);
        this.input([0, ...text, 0xfe]);
      } else if (type === 0xfe) {
        this.input([0xfe, spec.version ?? 6]);
      }
    }
    // An input report from the keyboard: report id 0 and the 32 message bytes.
    input(bytes) {
      if (!this.#opened) return;
      const data = new DataView(message(bytes[0], bytes.slice(1)).buffer);
      control.inputAt.push(performance.now());
      queueMicrotask(() => {
        const e = new FakeInputReportEvent(this, 0, data);
        this.oninputreport?.(e);
        this.dispatchEvent(e);
      });
    }
  }

  // Transient user activation as the HTML standard gives it: a trusted activating input event, for
  // five seconds. The test's own script calls never count, whatever the driver grants them.
  let activatedAt = -Infinity;
  for (const type of ["keydown", "mousedown", "pointerdown", "pointerup", "touchend"]) {
    window.addEventListener(type, (e) => e.isTrusted && (activatedAt = Date.now()), true);
  }
  const userActive = () => Date.now() - activatedAt < 5000;

  const devices = new Map(config.devices.map((spec) => [spec.key, new FakeHidDevice(spec)]));
  const plugged = new Set(devices.keys());

  const matches = (device, f) =>
    (f.vendorId === undefined || f.vendorId === device.vendorId) &&
    (f.productId === undefined || f.productId === device.productId) &&
    (f.usagePage === undefined || device.collections.some((c) => c.usagePage === f.usagePage)) &&
    (f.usage === undefined || device.collections.some((c) => c.usage === f.usage));

  class FakeHid extends EventTarget {
    onconnect = null;
    ondisconnect = null;
    async getDevices() {
      return [...devices].filter(([key]) => granted.has(key) && plugged.has(key)).map(([, d]) => d);
    }
    async requestDevice(options) {
      if (!userActive()) {
        control.refusals++;
        throw new DOMException("Must be handling a user gesture to show a permission request.", "SecurityError");
      }
      const filters = options?.filters;
      if (!Array.isArray(filters)) throw new TypeError("Failed to execute 'requestDevice' on 'HID': required member filters is undefined.");
      const offered = [...devices].filter(([key, d]) => plugged.has(key) && (filters.length === 0 || filters.some((f) => matches(d, f))));
      if (control.chooser === "cancel" || offered.length === 0) return [];
      // The user picks the first keyboard not yet paired (or, all paired, the first).
      const [key, device] = offered.find(([k]) => !granted.has(k)) ?? offered[0];
      granted.add(key);
      saveGranted();
      return [device];
    }
    fire(type, device) {
      const e = new FakeConnectionEvent(type, device);
      this[`on${type}`]?.(e);
      this.dispatchEvent(e);
    }
  }
  const hid = new FakeHid();
  Object.defineProperty(Navigator.prototype, "hid", { get: () => hid, configurable: true });

  control.input = (key, bytes) => devices.get(key).input(bytes);
  control.unplug = (key) => {
    plugged.delete(key);
    if (granted.has(key)) hid.fire("disconnect", devices.get(key));
  };
  control.plug = (key) => {
    plugged.add(key);
    if (granted.has(key)) hid.fire("connect", devices.get(key));
  };
})();
