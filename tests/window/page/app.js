// Runs the scenario the test asked for and reports through Probe.Report.
const { App, Probe } = window.backend;

const report = (value) => Probe.Report(typeof value === "string" ? value : JSON.stringify(value));
const settle = (promise) =>
  promise.then(
    (value) => ({ value }),
    (error) => ({ error: String(error) }),
  );
const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const messageFromFrame = (prefix) =>
  new Promise((resolve) => {
    window.addEventListener("message", (event) => {
      if (typeof event.data === "string" && event.data.startsWith(prefix)) resolve(event.data);
    });
  });
const status = async (path, init) => (await fetch(path, init)).status;

const scenarios = {
  async idle() {},

  async play() {
    await App.PlayDirect();
    report("played");
  },

  async calls() {
    report({
      revision: await settle(App.Revision()),
      os: await settle(App.OS()),
      totalFiles: await settle(App.TotalFiles()),
      echo: await settle(Probe.Echo('héllo ✓ "quoted"')),
      add: await settle(Probe.Add(2, 40)),
      toggleText: await settle(App.ToggleLocal("yes")),
      toggleNone: await settle(App.ToggleLocal()),
      write: await settle(App.Write(btoa("hello"))),
      status: await settle(App.GetServerStatus()),
      post: await status("/", { method: "POST" }),
      missing: await status("/missing.js"),
      folder: await status("/sub"),
      firstInHead: document.head.firstElementChild.outerHTML.slice(0, 8),
      windowTitle: document.title,
    });
  },

  async concurrent() {
    // b is asked for after a but released first: the answers come in the order the calls
    // finish, and a held call does not hold up the others.
    const order = [];
    const a = Probe.Hold("a").then((value) => order.push(value));
    const b = Probe.Hold("b").then((value) => order.push(value));
    await Probe.Release("b");
    await b;
    await Probe.Release("a");
    await a;
    report({ order });
  },

  async foreign() {
    const foreign = messageFromFrame("posted");
    const nested = messageFromFrame("nested");
    const frame = document.createElement("iframe");
    frame.src = window.hostConfig.foreign + "/frame.html";
    document.body.append(frame);
    const own = document.createElement("iframe");
    own.src = "/sub/";
    document.body.append(own);
    report({ foreign: await foreign, nested: await nested, top: await Probe.Echo("still works") });
  },

  async navigate() {
    const link = document.getElementById("away");
    link.href = window.hostConfig.foreign + "/away";
    link.click();
    window.open(window.hostConfig.foreign + "/popup");
    location.href = window.hostConfig.foreign + "/script-away";
    await new Promise((resolve) => setTimeout(resolve, 1500));
    report({ still: location.href });
  },

  async drag() {
    document.getElementById("button").addEventListener("click", () =>
      report({ clicked: true, innerWidth, innerHeight, devicePixelRatio }),
    );
    await painted();
    report("ready");
  },

  async paint() {
    await painted();
    report("painted");
  },

  async holding() {
    // Never released: the window closes while this call still runs.
    Probe.Hold("forever").then((value) => report("held call answered " + value));
    report("holding");
  },

  async keys() {
    // What a page script could hook on the way of a call learns nothing of the key; and
    // should a key ever get out, it opens nothing after the next load.
    const stolen = [];
    Object.defineProperty(Object.prototype, "key", {
      configurable: true,
      set(value) { stolen.push(String(value)); },
    });
    Object.defineProperty(Object.prototype, "toJSON", {
      configurable: true,
      writable: true,
      value() {
        if (Object.prototype.hasOwnProperty.call(this, "key")) stolen.push(String(this.key));
        return this;
      },
    });
    const echo = await Probe.Echo("through the bridge");
    delete Object.prototype.key;
    delete Object.prototype.toJSON;
    const load = Number(sessionStorage.getItem("load") || "0") + 1;
    sessionStorage.setItem("load", String(load));
    if (load === 1) {
      sessionStorage.setItem("stolen", JSON.stringify(stolen));
      await report({ load, stolen: stolen.length, echo });
      location.reload();
      return;
    }
    const handler = window.webkit.messageHandlers.kestrune;
    for (const key of JSON.parse(sessionStorage.getItem("stolen"))) {
      handler.postMessage(JSON.stringify({ key, origin: location.origin, kind: "call", name: "Probe.Report",
                                           args: ["an earlier key worked"], id: "Probe.Report-1" }));
    }
    await new Promise((resolve) => setTimeout(resolve, 300));
    report({ load, stolen: stolen.length, echo });
  },

  async faults() {
    // A call whose operation throws gets no answer; the page goes on.
    Probe.Throw().then(
      () => report("throw answered"),
      () => report("throw failed"),
    );
    report({ after: await Probe.Echo("after the fault") });
  },
};

const scenario = scenarios[await Probe.Scenario()];
if (scenario) await scenario();
else report("unknown scenario");
