// What the page shows of an image: the module table against the core's layout document
// and the figures of `optmix IMAGE /D`, the microcode table, the check, the map drawn to
// scale with its damaged parts marked, figures on hover and focus; how it is used: with
// the keyboard alone, by dropping a file, at 800 px wide, in dark mode; images it
// refuses as the command line does; the time to open and draw a 1 MiB image (measured,
// reported, not asserted); and screenshots of the main views.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  sampleDir, optmix, launch, openPage, openImage, redrawn, printed, moduleRows, screenshot, assertQuiet, logLength, logLines,
  layoutDocument, layoutSource, listingRows, damage, readFileSync, writeFileSync, join,
} from "./support.mjs";

let browser, page, dir;
const pages = [];
before(async () => {
  browser = await launch();
  page = await openPage(browser);
  pages.push(page);
  dir = sampleDir();
  // The images: the sample, the sample with VGA.BIN added by the command line, a damaged one.
  writeFileSync(join(dir, "vga.bin"), readFileSync(join(dir, "sample.bin")));
  assert.equal(optmix(dir, ["vga.bin", "/vga", "VGA.BIN"]).status, 0);
  writeFileSync(join(dir, "damaged.bin"), damage(readFileSync(join(dir, "sample.bin")), layoutDocument(join(dir, "sample.bin"))));
});
after(async () => {
  await browser?.close();
});

// Mean and spread of the rendered box of `selector`s.
const boxes = (p, selector) => p.$$eval(selector, (els) => els.map((el) => {
  const r = el.getBoundingClientRect();
  return { left: r.left, width: r.width, top: r.top, height: r.height };
}));

for (const image of ["sample.bin", "vga.bin", "damaged.bin"]) {
  test(`${image}: the module table is the layout document and the listing`, async (t) => {
    const doc = layoutDocument(join(dir, image));
    t.diagnostic(`layout document from ${layoutSource()}`);
    await openImage(page, join(dir, image));
    const rows = await moduleRows(page);
    assert.deepEqual(rows.map((r) => r.module), doc.modules.map((_, i) => i), "one row per module, in the listing's order");
    assert.deepEqual(rows.map(({ item, original, packed, name }) => ({ item, original, packed, name })),
      doc.modules.map((m) => ({ item: m.item, original: m.original_size, packed: m.length, name: m.stored_name })));
    assert.deepEqual(rows.map((r) => r.cells[5]), doc.modules.map((m) => m.load_address), "load addresses");
    const listing = listingRows(dir, image);
    assert.deepEqual(rows.map((r) => ({ item: r.cells[1].replace(/^! /, ""), original: r.cells[2], packed: r.cells[3], name: r.cells[4] })),
      listing, "the listing's figures");
    const microcode = await page.$$eval("#microcode-table tbody tr", (trs) => trs.map((tr) => Array.from(tr.cells, (c) => c.textContent)));
    const hex = (v, n) => v.toString(16).toUpperCase().padStart(n, "0");
    assert.deepEqual(microcode, doc.microcode.map((u) => [u.region, String(u.module), hex(u.flags, 2), hex(u.revision, 2), hex(u.signature, 4)]));
    const problems = await page.$$eval("#problems li", (lis) => lis.map((li) => [li.dataset.kind, li.textContent]));
    assert.deepEqual(problems, doc.problems.map((p) => [p.kind, p.text]), "the check's findings");
  });
}

test("the map: regions and modules to scale", async () => {
  const doc = layoutDocument(join(dir, "vga.bin"));
  await openImage(page, join(dir, "vga.bin"));
  const bars = await page.$$eval(".region .bar", (els) => els.map((el) => ({
    width: el.getBoundingClientRect().width, full: el.parentElement.getBoundingClientRect().width,
  })));
  assert.equal(bars.length, doc.regions.length);
  const largest = Math.max(...doc.regions.map((r) => r.end - r.start));
  doc.regions.forEach((r, i) => {
    const share = Math.max(0.12, (r.end - r.start) / largest);  // a bar keeps at least 12 %
    assert.ok(Math.abs(bars[i].width - share * bars[i].full) < 2, `${r.name}: ${bars[i].width} of ${bars[i].full}`);
  });
  const blocks = await page.$$eval(".block.module", (els) => els.map((el) => ({
    module: Number(el.dataset.moduleIndex), label: el.textContent,
    width: el.getBoundingClientRect().width, bar: el.parentElement.getBoundingClientRect().width,
  })));
  assert.deepEqual(blocks.map((b) => b.module), doc.modules.map((_, i) => i), "a block per module");
  assert.deepEqual(blocks.map((b) => b.label), doc.modules.map((m) => m.item));
  for (const b of blocks) {
    const m = doc.modules[b.module];
    const r = doc.regions.find((x) => x.name === m.region);
    const share = m.length / (r.end - r.start);
    // Blocks of a few pixels are widened to stay visible; the others keep their share.
    if (share * b.bar > 20) assert.ok(Math.abs(b.width - share * b.bar) < 0.02 * b.bar, `${m.stored_name}: ${b.width} of ${b.bar}`);
    else assert.ok(b.width >= 4, `${m.stored_name} stays visible`);
  }
  const free = await page.$$eval(".block.free", (els) => els.length);
  assert.equal(free, doc.regions.filter((r) => r.free > 0).length, "free space in every region that has it");
});

test("the map marks the damaged parts of an image", async () => {
  await openImage(page, join(dir, "damaged.bin"));
  const marks = await page.evaluate(() => ({
    damaged: Array.from(document.querySelectorAll(".region.damaged"), (r) => r.dataset.region),
    bad: Array.from(document.querySelectorAll(".block.bad"), (b) => [b.closest(".region").dataset.region, b.textContent]),
    faulty: Array.from(document.querySelectorAll(".block.faulty"), (b) => b.textContent),
    pastEnd: Array.from(document.querySelectorAll(".block.past-end"), (b) => b.textContent),
    note: document.querySelector(".damage-note")?.textContent,
    summary: document.getElementById("check-summary").textContent,
  }));
  assert.deepEqual(marks.damaged, ["BootBlock option rom region 1"]);
  assert.deepEqual(marks.bad, [["BootBlock option rom region 1", "invalid chain"], ["Main BIOS option rom region 0", "invalid chain"]]);
  assert.deepEqual(marks.faulty, ["! NET"]);
  assert.deepEqual(marks.pastEnd, ["! Other(6000:0000)"]);
  assert.match(marks.note, /overlaps an area map/);
  assert.match(marks.summary, /^6 problems found/);
  await screenshot(page, "damaged");
});

test("hovering or focusing a block shows its figures", async () => {
  await openImage(page, join(dir, "vga.bin"));
  const doc = layoutDocument(join(dir, "vga.bin"));
  const vga = doc.modules.findIndex((m) => m.item === "VGA");
  await page.hover(`.block.module[data-module-index="${vga}"]`);
  const shown = await page.$eval("#figures", (f) => ({ hidden: f.hidden, text: f.innerText }));
  assert.equal(shown.hidden, false);
  assert.match(shown.text, new RegExp(`VGA: VGA\\.BIN`));
  assert.match(shown.text, new RegExp(`Packed: ${doc.modules[vga].length.toLocaleString("en")} bytes`));
  assert.match(shown.text, new RegExp(`Original: ${doc.modules[vga].original_size.toLocaleString("en")} bytes`));
  await page.mouse.move(0, 0);
  assert.equal(await page.$eval("#figures", (f) => f.hidden), true);
  await page.focus('.block.free');
  assert.match(await page.$eval("#figures", (f) => f.innerText), /^Free: [\d,]+ bytes/);
  await page.keyboard.press("Escape");
  assert.equal(await page.$eval("#figures", (f) => f.hidden), true);
});

test("screenshot: the light view, VGA.BIN's figures shown", async () => {
  const p = await openPage(browser);
  pages.push(p);
  await openImage(p, join(dir, "vga.bin"));
  const vga = layoutDocument(join(dir, "vga.bin")).modules.findIndex((m) => m.item === "VGA");
  await p.hover(`.block.module[data-module-index="${vga}"]`);
  await screenshot(p, "light");
  await p.close();
  await page.bringToFront();
});

test("the keyboard alone: open, go through the map, release, undo", async () => {
  const p = await openPage(browser);
  pages.push(p);
  await p.bringToFront();
  // Tab to the image picker and open it with Enter.
  let steps = 0;
  while (await p.evaluate(() => document.activeElement?.id) !== "image-file" && steps++ < 10) await p.keyboard.press("Tab");
  assert.equal(await p.evaluate(() => document.activeElement?.id), "image-file");
  // The chooser is intercepted once the browser took the request: one round trip first.
  const choosing = p.waitForFileChooser();
  await p.evaluate(() => 0);
  await p.keyboard.press("Enter");
  const chooser = await choosing;
  await redrawn(p, () => chooser.accept([join(dir, "vga.bin")]));
  // Every block of the map and every button of the table is reached by Tab, in order.
  const reached = [];
  for (let i = 0; i < 60; ++i) {
    await p.keyboard.press("Tab");
    const at = await p.evaluate(() => {
      const el = document.activeElement;
      return el.dataset.block !== undefined ? `block ${el.textContent}`
        : el.dataset.action ? `${el.dataset.action} ${el.closest("[data-module]").dataset.storedName}` : el.id || el.tagName;
    });
    reached.push(at);
    if (at === "release OEMEXT.ROM") break;
  }
  const blocks = await p.$$eval(".block", (els) => els.map((el) => `block ${el.textContent}`));
  assert.deepEqual(reached.filter((r) => r.startsWith("block")), blocks, "the map's blocks");
  assert.deepEqual(reached.filter((r) => /^(extract|release) /.test(r)),
    ["CPUCODE.BIN", "ACPITBL.BIN", "LANBOOT.ROM", "VGA.BIN", "OEMEXT.ROM"].flatMap((n) => [`extract ${n}`, `release ${n}`]));
  // Back to VGA.BIN's Release, Enter: released, and the keyboard stays in the table.
  for (let i = 0; i < 2; ++i) await p.keyboard.down("Shift"), await p.keyboard.press("Tab"), await p.keyboard.up("Shift");
  assert.deepEqual(await p.evaluate(() => [document.activeElement.closest("[data-module]")?.dataset.storedName, document.activeElement.dataset.action]),
    ["VGA.BIN", "release"]);
  const lines = await printed(p, () => redrawn(p, () => p.keyboard.press("Enter")));
  assert.deepEqual(lines, ["VGA Type 4013:0 ROM is releaseed."]);
  assert.equal(await p.evaluate(() => document.activeElement.closest("[data-module]")?.dataset.storedName), "OEMEXT.ROM");
  assert.equal((await moduleRows(p)).some((r) => r.name === "VGA.BIN"), false);
  // Ctrl+Z brings it back.
  await redrawn(p, async () => { await p.keyboard.down("Control"); await p.keyboard.press("z"); await p.keyboard.up("Control"); });
  assert.equal((await moduleRows(p)).some((r) => r.name === "VGA.BIN"), true);
  await p.close();
  await page.bringToFront();
});

test("dropping an image on the page opens it", async () => {
  const bytes = readFileSync(join(dir, "vga.bin")).toString("base64");
  await redrawn(page, () => page.evaluate((data) => {
    const raw = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([raw], "dropped.bin"));
    const target = document.querySelector("main");
    for (const type of ["dragenter", "dragover", "drop"])
      target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
  }, bytes));
  assert.equal(await page.$eval("#image-title", (h) => h.textContent), "dropped.bin");
  assert.equal((await moduleRows(page)).length, layoutDocument(join(dir, "vga.bin")).modules.length);
  assert.equal(await page.$eval("#drop-overlay", (o) => o.hidden), true);
});

// Files the command line does not load: the same messages, and the image before stays.
const refused = [
  { name: "empty.bin", bytes: new Uint8Array(0) },
  { name: "large.bin", bytes: new Uint8Array(0x100001) },
  { name: "nomaps.bin", bytes: new Uint8Array(0x10000).fill(0xff) },
];
for (const r of refused) {
  test(`${r.name} is refused as the command line refuses it`, async () => {
    writeFileSync(join(dir, r.name), r.bytes);
    await openImage(page, join(dir, "sample.bin"));
    const from = await logLength(page);
    await (await page.$("#image-file")).uploadFile(join(dir, r.name));
    await page.waitForFunction((n) => document.querySelectorAll("#messages li").length > n, { polling: "mutation" }, from);
    const lines = (await logLines(page, from)).filter((l) => l.stream === "out").map((l) => l.text);
    assert.deepEqual(lines, optmix(dir, [r.name, "/D"]).lines);
    assert.equal(await page.$eval("#image-title", (h) => h.textContent), "sample.bin");
  });
}

test("800 px wide: one column, nothing wider than the window", async () => {
  const p = await openPage(browser, { width: 800, height: 900 });
  pages.push(p);
  await openImage(p, join(dir, "vga.bin"));
  const sizes = await p.evaluate(() => ({ scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth }));
  assert.ok(sizes.scroll <= sizes.client, `${sizes.scroll} > ${sizes.client}`);
  const [work] = await boxes(p, ".work");
  const [side] = await boxes(p, ".side");
  assert.ok(side.top >= work.top + work.height, "the add form and the log come below the image");
  // Nothing of the tables is cut off in their boxes: every button is whole in view.
  const cut = await p.$$eval("[data-action], #module-table td", (els) => els.filter((el) => {
    const box = el.getBoundingClientRect();
    const wrap = el.closest(".table-wrap").getBoundingClientRect();
    return box.right > wrap.right + 0.5 || box.left < wrap.left - 0.5;
  }).map((el) => el.textContent));
  assert.deepEqual(cut, []);
  await screenshot(p, "narrow-800");
  await p.close();
  await page.bringToFront();
});

test("1280 px wide: two columns, nothing wider than the window", async () => {
  await page.setViewport({ width: 1280, height: 800 });
  await openImage(page, join(dir, "vga.bin"));
  const sizes = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth }));
  assert.ok(sizes.scroll <= sizes.client, `${sizes.scroll} > ${sizes.client}`);
  const [work] = await boxes(page, ".work");
  const [side] = await boxes(page, ".side");
  assert.ok(side.left >= work.left + work.width, "the add form and the log beside the image");
});

test("dark mode follows the system's choice", async () => {
  const p = await openPage(browser, { scheme: "dark" });
  pages.push(p);
  await openImage(p, join(dir, "vga.bin"));
  const luminance = (rgb) => {
    const [r, g, b] = rgb.match(/\d+/g).map(Number);
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const colours = await p.evaluate(() => ({
    page: getComputedStyle(document.body).backgroundColor,
    text: getComputedStyle(document.body).color,
    panel: getComputedStyle(document.querySelector("section")).backgroundColor,
  }));
  assert.ok(luminance(colours.page) < 60 && luminance(colours.panel) < 60, JSON.stringify(colours));
  assert.ok(luminance(colours.text) > 180, JSON.stringify(colours));
  await screenshot(p, "dark");
  await p.close();
  await page.bringToFront();
});

test("the help says that nothing leaves the computer", async () => {
  await page.click("#help summary");
  assert.match(await page.$eval("#help", (h) => h.innerText), /Nothing leaves this computer/);
  await page.click("#help summary");
});

test("opening a 1 MiB image and drawing it (measured)", async (t) => {
  const image = join(dir, "vga.bin");
  assert.equal(readFileSync(image).length, 1 << 20);
  const inPage = [];
  const outside = [];
  for (let i = 0; i < 7; ++i) {
    const started = Date.now();
    await openImage(page, image);
    outside.push(Date.now() - started);
    inPage.push(Number(await page.$eval("body", (b) => b.dataset.openMs)));
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
  t.diagnostic(`open and draw a 1 MiB image: median ${median(inPage)} ms in the page (file read, core, drawing, layout), ` +
    `${median(outside)} ms seen by the test; all in the page: ${inPage.join(", ")}`);
});

test("no network request and no console error", () => {
  for (const p of pages) assertQuiet(assert, p);
});
