// What the browser tests share: the programs they compare the page with (the optmix
// binary, the sample-image maker and the core's layout document), the inputs they make,
// and a headless Chromium that opens the page from file:// and watches what it does.
//
// Environment: OPTMIX_BUILD (the native build: optmix, tools/make_sample_image) and
// OPTMIX_WEB_BUILD (optmix.html, native/layout_json, screenshots/); both default to the
// repository's build/ and build-web/.
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, existsSync, rmSync, readdirSync, copyFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import puppeteer from "puppeteer-core";

const top = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
export const BUILD = process.env.OPTMIX_BUILD || join(top, "build");
export const WEB_BUILD = process.env.OPTMIX_WEB_BUILD || join(top, "build-web");
export const PAGE = join(WEB_BUILD, "optmix.html");
export const PAGE_URL = pathToFileURL(PAGE).href;
export const SCREENSHOTS = join(WEB_BUILD, "screenshots");
const OPTMIX = join(BUILD, "optmix");
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";

// ---- Files and programs ----------------------------------------------------------------

export function scratch(prefix = "optmix-web-") {
  return mkdtempSync(join(tmpdir(), prefix));
}

// sample.bin and VGA.BIN of make_sample_image, in a new folder.
export function sampleDir() {
  const dir = scratch();
  execFileSync(join(BUILD, "tools", "make_sample_image"), [dir]);
  return dir;
}

// One run of optmix in `dir`: its standard output as lines (a last line without a line
// break counts), its standard error and its exit status.
export function optmix(dir, args) {
  const run = spawnSync(OPTMIX, args, { cwd: dir, encoding: "latin1" });
  if (run.error) throw run.error;
  const lines = run.stdout.split("\n");
  if (lines.at(-1) === "") lines.pop();
  return { lines, stderr: run.stderr, status: run.status };
}

// The layout document of an image: the command line's own once it has the option
// (`optmix IMAGE --json` or `optmix --json IMAGE`), else the core's, written by
// layout_json (web/tools) built on the host.
const SOURCES = {
  "optmix IMAGE --json": (image) => spawnSync(OPTMIX, [image, "--json"], { cwd: dirname(image), encoding: "utf8" }),
  "optmix --json IMAGE": (image) => spawnSync(OPTMIX, ["--json", image], { cwd: dirname(image), encoding: "utf8" }),
  layout_json: (image) => spawnSync(join(WEB_BUILD, "native", "layout_json"), [image], { encoding: "utf8" }),
};
let jsonSource;
export function layoutDocument(image) {
  for (const source of jsonSource ? [jsonSource] : Object.keys(SOURCES)) {
    const run = SOURCES[source](image);
    if (run.status !== 0 || !run.stdout.startsWith("{")) continue;
    const doc = JSON.parse(run.stdout);
    if (doc.format !== "optmix-layout") continue;
    jsonSource = source;
    return doc;
  }
  throw new Error(`no layout document of ${image}`);
}
export const layoutSource = () => jsonSource;

// The rows of `optmix IMAGE /D`: item, original size, compressed size and stored name
// as the listing prints them, region by region.
export function listingRows(dir, image) {
  const rows = [];
  for (const line of optmix(dir, [image, "/D"]).lines) {
    const m = /^ +\d+\. (\S.{15}) (\S+)\s+(\S+)\s+(.*)$/.exec(line);
    if (m) rows.push({ item: m[1].trim(), original: m[2], packed: m[3], name: m[4] });
  }
  return rows;
}

// ---- Inputs ----------------------------------------------------------------------------

const le = (bytes, at, value, width) => { for (let i = 0; i < width; ++i) bytes[at + i] = (value >>> (8 * i)) & 0xff; };

// A bitmap: `bits` per pixel (4 or 8), `colours` palette entries, rows bottom-up padded
// to 4 bytes, pixels from `pixel(x, y)`.
export function bitmap(width, height, bits, pixel, colours = bits === 4 ? 16 : 256) {
  const stride = Math.ceil((width * bits) / 32) * 4;
  const offset = 14 + 40 + 4 * colours;
  const bytes = new Uint8Array(offset + stride * height);
  bytes[0] = 0x42; bytes[1] = 0x4d;
  le(bytes, 2, bytes.length, 4);
  le(bytes, 10, offset, 4);
  le(bytes, 14, 40, 4);
  le(bytes, 18, width, 4);
  le(bytes, 22, height, 4);
  le(bytes, 26, 1, 2);
  le(bytes, 28, bits, 2);
  le(bytes, 34, stride * height, 4);
  le(bytes, 46, colours, 4);
  for (let i = 0; i < colours; ++i) {
    bytes[54 + 4 * i] = (i * 37) & 0xff;
    bytes[55 + 4 * i] = (i * 91) & 0xff;
    bytes[56 + 4 * i] = (i * 13) & 0xff;
  }
  for (let y = 0; y < height; ++y) {
    const row = offset + (height - 1 - y) * stride;
    for (let x = 0; x < width; ++x) {
      const v = pixel(x, y);
      if (bits === 8) bytes[row + x] = v;
      else bytes[row + (x >> 1)] |= (x & 1) ? v & 15 : (v & 15) << 4;
    }
  }
  return bytes;
}

// Deterministic bytes that do not compress (xorshift).
export function noise(count, seed) {
  const bytes = new Uint8Array(count);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < count; ++i) {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    bytes[i] = x & 0xff;
  }
  return bytes;
}

// A DOS executable: a header of `paragraphs` x 16 bytes ("MZ", the count at 8-9), then `body`.
export function executable(body, paragraphs = 2) {
  const bytes = new Uint8Array(paragraphs * 16 + body.length);
  bytes[0] = 0x4d; bytes[1] = 0x5a;
  le(bytes, 8, paragraphs, 2);
  bytes.set(body, paragraphs * 16);
  return bytes;
}

export const text = (s) => new TextEncoder().encode(s);

// A damaged copy of the sample image `bytes` (a 1 MiB image: file offsets are window
// offsets), from its layout document `doc`: boot-block region 1 moved onto the boot-block
// map (a damaged region), a byte of LANBOOT.ROM's data changed (CRC and sum byte), bytes
// that are no module after the last module of main region 0 (an invalid chain position),
// and OEMEXT.ROM's packed size made to run past the end of main region 1.
export function damage(bytes, doc) {
  const out = Uint8Array.from(bytes);
  const bootMap = doc.maps.find((m) => m.kind === "boot").offset;
  le(out, bootMap + 28, bootMap - 0x10, 4);
  le(out, bootMap + 32, bootMap + 0xf0, 4);
  const module = (name) => doc.modules.find((m) => m.stored_name === name);
  const lan = module("LANBOOT.ROM");
  out[lan.offset + lan.header_size + 100] ^= 0xff;
  out.set(text("not a module at all"), lan.offset + lan.length);
  const oem = module("OEMEXT.ROM");
  le(out, oem.offset + 7, 0x10000, 4);
  return out;
}

export function writeFiles(dir, files) {
  for (const [name, bytes] of Object.entries(files)) writeFileSync(join(dir, name), bytes);
}

// ---- The browser -----------------------------------------------------------------------

export async function launch() {
  const profile = scratch("optmix-web-profile-");
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage", `--user-data-dir=${profile}`];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({ executablePath: CHROMIUM, headless: true, args, userDataDir: profile });
  process.on("exit", () => {
    try { rmSync(profile, { recursive: true, force: true }); } catch { /* Chromium may still be writing it */ }
  });
  return browser;
}

// A page of the tool at `width` x `height` in `scheme`, with what it asks of the network
// and what it says on its console recorded, and its downloads going to a folder of its own.
export async function openPage(browser, { width = 1280, height = 800, scheme = "light" } = {}) {
  const page = await browser.newPage();
  const watch = { requests: [], errors: [], downloads: scratch("optmix-web-downloads-"), finished: new Map() };
  page.on("request", (request) => watch.requests.push(request.url()));
  page.on("console", (message) => { if (message.type() === "error") watch.errors.push(message.text()); });
  page.on("pageerror", (error) => watch.errors.push(String(error)));
  page.on("requestfailed", (request) => {
    if (!/^(data|blob):/.test(request.url())) watch.errors.push(`request failed: ${request.url()}`);
  });
  await page.setViewport({ width, height });
  await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: scheme }]);
  const cdp = await browser.target().createCDPSession();
  await cdp.send("Browser.setDownloadBehavior", { behavior: "allowAndName", downloadPath: watch.downloads, eventsEnabled: true });
  const names = new Map();
  cdp.on("Browser.downloadWillBegin", (e) => names.set(e.guid, e.suggestedFilename));
  cdp.on("Browser.downloadProgress", (e) => {
    if (e.state === "completed") watch.finished.set(e.guid, names.get(e.guid));
  });
  page.watch = watch;
  await page.goto(PAGE_URL);
  await page.waitForFunction(() => document.body.dataset.state !== "starting", { polling: "mutation" });
  return page;
}

// Runs `action` and gives the file it downloaded: { name, bytes }.
export async function download(page, action) {
  const seen = new Set(page.watch.finished.keys());
  await action();
  const deadline = Date.now() + 20000;
  for (;;) {
    for (const [guid, name] of page.watch.finished)
      if (!seen.has(guid)) return { name, bytes: readFileSync(join(page.watch.downloads, guid)) };
    if (Date.now() > deadline) throw new Error("no download");
    await new Promise((r) => setTimeout(r, 20));
  }
}

const renders = (page) => page.evaluate(() => Number(document.body.dataset.renders || 0));

// Runs `action` and waits until the page has drawn the image again.
export async function redrawn(page, action) {
  const before = await renders(page);
  await action();
  await page.waitForFunction((n) => Number(document.body.dataset.renders || 0) > n, { polling: "mutation" }, before);
}

// Opens `path` with the file picker and waits for the drawing.
export async function openImage(page, path) {
  await redrawn(page, async () => (await page.$("#image-file")).uploadFile(path));
}

// The log's lines from `from` on: [{ stream, text }].
export const logLines = (page, from = 0) =>
  page.$$eval("#messages li", (items, from) => items.slice(from).map((li) => ({ stream: li.dataset.stream, text: li.textContent })), from);
export const logLength = (page) => page.$$eval("#messages li", (items) => items.length);

// Runs `action` and gives the command-line lines ("out") the log got meanwhile.
export async function printed(page, action, stream = "out") {
  const from = await logLength(page);
  await action();
  return (await logLines(page, from)).filter((l) => l.stream === stream).map((l) => l.text);
}

// The module rows of the table, as the hooks give them.
export const moduleRows = (page) =>
  page.$$eval("[data-module]", (rows) => rows.map((r) => ({
    module: Number(r.dataset.module),
    item: r.dataset.item,
    original: Number(r.dataset.originalSize),
    packed: Number(r.dataset.packedSize),
    name: r.dataset.storedName,
    cells: Array.from(r.querySelectorAll("td")).map((td) => td.textContent),
  })));

// Clicks the button of `action` in the row of the module stored as `storedName`.
export async function moduleAction(page, storedName, action) {
  const button = await page.$(`[data-module][data-stored-name="${storedName}"] [data-action="${action}"]`);
  if (!button) throw new Error(`no ${action} button for ${storedName}`);
  await button.click();
}

export async function screenshot(page, name) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`), fullPage: true });
}

// Network and console: only file://, data: and blob: URLs, and no error.
export function assertQuiet(assert, page) {
  const outside = page.watch.requests.filter((url) => !/^(file|data|blob):/.test(url));
  assert.deepEqual(outside, [], "the page asked the network");
  assert.deepEqual(page.watch.errors, [], "the page reported errors");
}

export { readFileSync, writeFileSync, existsSync, join, copyFileSync, readdirSync };
