// The page against the command line: each case runs the same actions with the optmix
// binary (one run per action, in a scratch folder) and on the page (opened from
// file://), and compares, action by action, the command line's standard output with the
// page's log and the files each wrote: every extraction's output, and at the end the
// image the page downloads with the image the command line left.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  sampleDir, optmix, launch, openPage, openImage, download, redrawn, printed, logLines, logLength, moduleRows,
  moduleAction, screenshot, assertQuiet, bitmap, noise, executable, text, writeFiles, readFileSync, writeFileSync,
  join, copyFileSync, damage, layoutDocument,
} from "./support.mjs";
import { mkdirSync } from "node:fs";

// ---- Steps: the same action as command-line arguments and on the page -------------------

const add = (item, file, { boot = false, address = "" } = {}) => ({
  what: `add ${file} as ${item}`,
  cli: [...(boot ? ["/BOOT"] : []), `/${item}`, ...(item === "other" ? [address] : []), file],
  page: (page, dir) => addThroughForm(page, item, { file: join(dir, file), boot, address }),
});
const merge = ({ boot = false } = {}) => ({
  what: "merge ACPITBL.EXE and DSDT.AML",
  cli: [...(boot ? ["/BOOT"] : []), "/acpitbl"],
  page: (page, dir) => addThroughForm(page, "acpitbl", { exe: join(dir, "ACPITBL.EXE"), table: join(dir, "DSDT.AML"), boot }),
});
const release = (stored, words) => ({
  what: `release ${stored}`,
  cli: [...words, "release"],
  page: (page) => redrawn(page, () => moduleAction(page, stored, "release")),
});
const extract = (stored, words) => ({
  what: `extract ${stored}`,
  cli: [...words, "extract", "OUT.BIN"],
  output: "OUT.BIN",
  // The page downloads only what the command line writes: wait for a download then.
  page: async (page) => {
    let done;
    const file = download(page, async () => {
      const from = await logLength(page);
      await moduleAction(page, stored, "extract");
      const out = (await logLines(page, from)).filter((l) => l.stream === "out");
      done = out.at(-1).text.endsWith("is extracted.");
      if (!done) throw new Error("nothing extracted");
    }).catch((e) => { if (done !== false) throw e; return null; });
    return file;
  },
});

async function addThroughForm(page, item, { file, exe, table, boot = false, address = "" }) {
  await page.select("#add-item", item);
  if (item === "acpitbl") await page.click(exe ? "#add-acpi-merge" : "#add-acpi-file");
  await page.$eval("#add-address", (el, value) => { el.value = value; el.dispatchEvent(new Event("input")); }, address);
  await page.$eval("#add-boot", (el, value) => { if (el.checked !== value) el.click(); }, boot);
  if (file) await (await page.$("#add-file")).uploadFile(file);
  if (exe) await (await page.$("#add-acpi-executable")).uploadFile(exe);
  if (table) await (await page.$("#add-acpi-table")).uploadFile(table);
  await redrawn(page, () => page.click("#add-button"));
}

// ---- Inputs ------------------------------------------------------------------------------

const logo16 = bitmap(96, 40, 4, (x, y) => ((x >> 3) + (y >> 2)) % 7);
const files = {
  "VGA2.BIN": text("Another display adapter ROM ".repeat(300)),
  "OEM.EXE": executable(text("an executable body ".repeat(80)), 3),
  "LOGO.BMP": logo16,
  "EPA.BMP": bitmap(64, 32, 4, (x, y) => (x ^ y) & 15),
  "FULL.BMP": bitmap(640, 480, 8, (x, y) => ((x >> 5) * 3 + (y >> 5)) & 0xff),
  "WIDE.BMP": bitmap(641, 4, 4, () => 1),
  "PACKED.BIN": (() => { const b = noise(300, 5); b.set(text("-lh5-"), 2); return b; })(),
  "NOISE.BIN": noise(100000, 9),
  "ACPITBL.EXE": executable(text("ACPI loader "), 2),
  "DSDT.AML": text("DSDT definition block ".repeat(20)),
};

// The logo palette flag: bit 0 of the byte at window offset 0x7E05A (file offset in a 1 MiB image).
const paletteFlagSet = (bytes) => { bytes[0x7e05a] |= 1; return bytes; };

const cases = [
  { name: "add, extract and release VGA.BIN", backToStart: true,
    steps: [add("vga", "VGA.BIN"), extract("VGA.BIN", ["/vga"]), release("VGA.BIN", ["/vga"])] },
  { name: "add to the boot-block regions, then extract from them",
    steps: [add("vga", "VGA.BIN", { boot: true }), extract("VGA.BIN", ["/BOOT", "/vga"])] },
  { name: "a module of the same item is replaced", steps: [add("vga", "VGA.BIN"), add("vga", "VGA2.BIN")] },
  { name: "an executable's body under a typed address; release reaches both regions",
    steps: [add("other", "OEM.EXE", { address: "6000:0" }), extract("OEM.EXE", ["/other", "6000:0"]),
      release("OEM.EXE", ["/other", "6000:0"])] },
  { name: "16-colour logo, palette flag clear", steps: [add("logo", "LOGO.BMP")] },
  { name: "16-colour logo, palette flag set", image: paletteFlagSet, steps: [add("logo", "LOGO.BMP")] },
  { name: "16-colour bitmap with the EPA presets", steps: [add("epa", "EPA.BMP")] },
  { name: "256-colour full-screen logo", steps: [add("logo256", "FULL.BMP")] },
  { name: "refusals leave the image as it was",
    steps: [add("logo256", "LOGO.BMP"), add("logo", "WIDE.BMP"), add("net", "PACKED.BIN"),
      add("other", "VGA.BIN", { address: "12G4" }), add("other", "VGA.BIN", { address: "0:5" }), add("scsi", "NOISE.BIN")] },
  { name: "ACPI merge", steps: [merge()] },
  { name: "ACPI merge of an empty executable", files: { "ACPITBL.EXE": new Uint8Array(0) }, steps: [merge()] },
  { name: "the boot block's microcode", steps: [extract("CPUCODE.BIN", ["/BOOT", "/cpucode"]),
    release("CPUCODE.BIN", ["/BOOT", "/cpucode"])] },
  { name: "a module no item names", steps: [extract("OEMEXT.ROM", ["/other", "6000:0"]),
    release("OEMEXT.ROM", ["/other", "6000:0"])] },
  { name: "a damaged image: what can and cannot be done", image: damage,
    steps: [extract("LANBOOT.ROM", ["/net"]), release("LANBOOT.ROM", ["/net"]), extract("OEMEXT.ROM", ["/other", "6000:0"]),
      release("OEMEXT.ROM", ["/other", "6000:0"]), add("vga", "VGA.BIN"), extract("CPUCODE.BIN", ["/BOOT", "/cpucode"])] },
];

let browser, page;
before(async () => {
  browser = await launch();
  page = await openPage(browser);
});
after(async () => {
  await browser?.close();
});

for (const c of cases) {
  test(c.name, async () => {
    const dir = sampleDir();
    writeFiles(dir, { ...files, ...(c.files || {}) });
    if (c.image) {
      const image = join(dir, "sample.bin");
      writeFileSync(image, c.image(readFileSync(image), layoutDocument(image)));
    }
    const start = readFileSync(join(dir, "sample.bin"));
    // The page opens its own copy, under the same name.
    mkdirSync(join(dir, "page"));
    copyFileSync(join(dir, "sample.bin"), join(dir, "page", "sample.bin"));
    await openImage(page, join(dir, "page", "sample.bin"));

    for (const step of c.steps) {
      const expected = optmix(dir, ["sample.bin", ...step.cli]);
      const from = await logLength(page);
      const result = await step.page(page, dir);
      const lines = await logLines(page, from);
      assert.deepEqual(lines.filter((l) => l.stream === "out").map((l) => l.text), expected.lines, `${step.what}: messages`);
      // Extraction writes nothing else on standard error (packing writes its dots there).
      if (step.output) assert.deepEqual(lines.filter((l) => l.stream === "err").map((l) => `${l.text}\n`).join(""), expected.stderr,
        `${step.what}: standard error`);
      const command = lines.find((l) => l.stream === "command").text;
      if (!step.output) assert.equal(command, `$ optmix sample.bin ${step.cli.join(" ")}`, `${step.what}: the command shown`);
      if (step.output && expected.lines.at(-1).endsWith("is extracted."))
        assert.deepEqual(result.bytes, readFileSync(join(dir, step.output)), `${step.what}: the extracted bytes`);
      if (step.output) writeFileSync(join(dir, step.output), "");
    }

    const image = await download(page, () => page.click("#download-image"));
    assert.equal(image.name, "sample.bin");
    assert.deepEqual(image.bytes, readFileSync(join(dir, "sample.bin")), "the image downloaded is the command line's");
    if (c.backToStart) assert.deepEqual(image.bytes, start, "release gives back the first bytes");
  });
}

test("extracting VGA.BIN gives VGA.BIN back, under its stored name", async () => {
  const dir = sampleDir();
  await openImage(page, join(dir, "sample.bin"));
  await addThroughForm(page, "vga", { file: join(dir, "VGA.BIN"), boot: false });
  const out = await download(page, () => moduleAction(page, "VGA.BIN", "extract"));
  assert.equal(out.name, "VGA.BIN");
  assert.deepEqual(out.bytes, readFileSync(join(dir, "VGA.BIN")));
});

test("a module the command line's extraction does not reach has its Extract button disabled", async () => {
  const dir = sampleDir();
  writeFiles(dir, files);
  await openImage(page, join(dir, "sample.bin"));
  await addThroughForm(page, "other", { file: join(dir, "OEM.EXE"), address: "6000:0" });
  const disabled = await page.$$eval("[data-module] [data-action=extract]", (buttons) =>
    buttons.filter((b) => b.disabled).map((b) => b.closest("[data-module]").dataset.storedName));
  assert.deepEqual(disabled, ["OEMEXT.ROM"]);
});

test("undo and redo go back and forth between the images", async () => {
  const dir = sampleDir();
  writeFiles(dir, files);
  const start = readFileSync(join(dir, "sample.bin"));
  await openImage(page, join(dir, "sample.bin"));
  await addThroughForm(page, "vga", { file: join(dir, "VGA.BIN") });
  const withVga = (await download(page, () => page.click("#download-image"))).bytes;
  await addThroughForm(page, "logo", { file: join(dir, "LOGO.BMP") });
  const withLogo = (await download(page, () => page.click("#download-image"))).bytes;
  // A refusal changes nothing and is no step to undo.
  await addThroughForm(page, "net", { file: join(dir, "PACKED.BIN") });
  assert.match(await page.$eval("#undo", (b) => b.textContent), /LOGO\.BMP/);

  const image = async () => (await download(page, () => page.click("#download-image"))).bytes;
  await redrawn(page, () => page.click("#undo"));
  assert.deepEqual(await image(), withVga);
  await redrawn(page, () => page.click("#undo"));
  assert.deepEqual(await image(), start);
  assert.equal(await page.$eval("#undo", (b) => b.disabled), true);
  assert.deepEqual((await moduleRows(page)).map((r) => r.name), ["CPUCODE.BIN", "ACPITBL.BIN", "LANBOOT.ROM", "OEMEXT.ROM"]);
  await redrawn(page, () => page.click("#redo"));
  await redrawn(page, () => page.click("#redo"));
  assert.deepEqual(await image(), withLogo);
  assert.equal(await page.$eval("#redo", (b) => b.disabled), true);
  // A new change after an undo drops what could be redone.
  await redrawn(page, () => page.click("#undo"));
  await redrawn(page, () => moduleAction(page, "VGA.BIN", "release"));
  assert.equal(await page.$eval("#redo", (b) => b.disabled), true);
  assert.deepEqual(await image(), start);
});

test("the add form, screenshot", async () => {
  const dir = sampleDir();
  writeFiles(dir, files);
  await openImage(page, join(dir, "sample.bin"));
  await addThroughForm(page, "vga", { file: join(dir, "VGA.BIN") });
  await page.select("#add-item", "other");
  await page.$eval("#add-address", (el) => { el.value = "6000:0"; el.dispatchEvent(new Event("input")); });
  await (await page.$("#add-file")).uploadFile(join(dir, "OEM.EXE"));
  assert.equal(await page.$eval("#add-command", (p) => p.textContent), "optmix sample.bin /other 6000:0 OEM.EXE");
  await page.$eval("#add-section", (s) => s.scrollIntoView());
  await screenshot(page, "add-form");
});

test("no network request and no console error", () => {
  assertQuiet(assert, page);
});
