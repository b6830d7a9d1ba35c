// The layout as a picture: one bar per region in use, to scale (the largest region is
// the full width), each module a block as long as the space it takes (its "length": the
// listing's Compressed-Size), then the free space; damaged regions, modules past their
// region, invalid chain positions and tails not erased marked, and modules with a
// failed check (CRC, sums, method, data) hatched.  Figures show on hover and focus.

"use strict";

const FIGURES = (() => {
  // "%0*lX".
  const hex = (value, digits) => value.toString(16).toUpperCase().padStart(digits, "0");
  // The listing's K figure: bytes / 1024 with two decimals, halves rounded up.
  const k = (bytes) => {
    const hundredths = Math.floor((bytes * 100 + 512) / 1024);
    return `${Math.floor(hundredths / 100)}.${String(hundredths % 100).padStart(2, "0")}`;
  };
  return {
    hex,
    k,
    // The listing's columns: Original-Size "00168(0.35K)", Compressed-Size "00190h(0.39K)".
    original: (bytes) => `${hex(bytes, 5)}(${k(bytes)}K)`,
    packed: (bytes) => `${hex(bytes, 5)}h(${k(bytes)}K)`,
    offset: (offset) => `${hex(offset, 5)}h`,
    bytes: (n) => `${n.toLocaleString("en")} bytes`,
  };
})();

// Problems that end a chain at a position, and what the map calls them.
const CHAIN_ENDS = {
  chain_invalid: "invalid chain",
  header_past_window: "header past the image",
  tail_not_erased: "tail not erased",
};

function drawMap(container, layout, figuresBox, onPick) {
  container.replaceChildren();
  const largest = Math.max(1, ...layout.regions.map((r) => r.end - r.start));
  const problemText = (p) => p.text;

  // Every block shows its figures in the one tooltip box when hovered or focused.
  let shownFor = null;
  function show(block, lines) {
    shownFor = block;
    figuresBox.replaceChildren(...lines.map((line, i) => {
      const p = document.createElement(i === 0 ? "strong" : "span");
      p.textContent = line;
      return p;
    }));
    figuresBox.hidden = false;
    const box = block.getBoundingClientRect();
    const host = figuresBox.offsetParent ? figuresBox.offsetParent.getBoundingClientRect() : { left: 0, top: 0, width: innerWidth };
    const width = figuresBox.offsetWidth;
    let left = box.left - host.left;
    left = Math.max(0, Math.min(left, host.width - width));
    figuresBox.style.left = `${left}px`;
    figuresBox.style.top = `${box.bottom - host.top + 6}px`;
  }
  function hide(block) {
    if (shownFor !== block) return;
    shownFor = null;
    figuresBox.hidden = true;
  }

  // The blocks of a bar follow each other in chain order, each as wide as its share of
  // the region; a block too small to see keeps a few pixels, which the larger ones give up.
  let blockCount = 0;
  function block(bar, region, from, to, cls, label, lines) {
    const size = region.end - region.start;
    const el = document.createElement("div");
    el.className = `block ${cls}`;
    el.style.flexBasis = `${(Math.max(0, to - from) / size) * 100}%`;
    el.tabIndex = 0;
    el.setAttribute("role", "img");
    el.setAttribute("aria-label", lines.join(". "));
    el.setAttribute("aria-describedby", "figures");
    el.dataset.block = String(blockCount++);
    const span = document.createElement("span");
    span.className = "label";
    span.textContent = label;
    el.append(span);
    el.addEventListener("mouseenter", () => show(el, lines));
    el.addEventListener("focus", () => show(el, lines));
    el.addEventListener("mouseleave", () => { if (document.activeElement !== el) hide(el); });
    el.addEventListener("blur", () => hide(el));
    el.addEventListener("keydown", (e) => { if (e.key === "Escape") hide(el); });
    bar.append(el);
    return el;
  }

  for (const region of layout.regions) {
    const size = region.end - region.start;
    const modules = layout.modules.map((m, index) => ({ m, index })).filter(({ m }) => m.region === region.name);
    const problems = layout.problems.filter((p) => p.region === region.name);
    const damage = problems.filter((p) => p.kind === "region_outside_image" || p.kind === "region_overlaps");

    const box = document.createElement("div");
    box.className = "region" + (region.damaged ? " damaged" : "");
    box.dataset.region = region.name;
    const head = document.createElement("div");
    head.className = "region-head";
    const title = document.createElement("h3");
    title.textContent = region.name;
    const facts = document.createElement("span");
    facts.className = "region-facts";
    facts.textContent = `${FIGURES.offset(region.start)}–${FIGURES.offset(region.end)} · ${FIGURES.k(size)}K · used ${FIGURES.k(region.used)}K · free ${FIGURES.k(region.free)}K`;
    head.append(title, facts);
    box.append(head);
    if (damage.length) {
      const note = document.createElement("p");
      note.className = "damage-note";
      note.textContent = `Damaged, never changed: ${damage.map(problemText).join("; ")}`;
      box.append(note);
    }

    const bar = document.createElement("div");
    bar.className = "bar";
    bar.style.width = `${Math.max(12, (size / largest) * 100)}%`;
    bar.setAttribute("role", "group");
    bar.setAttribute("aria-label", `${region.name}: ${FIGURES.bytes(size)}, ${modules.length} module${modules.length === 1 ? "" : "s"}`);
    box.append(bar);

    let pastEnd = false;
    for (const { m, index } of modules) {
      const own = problems.filter((p) => p.module === m.position);
      const past = own.some((p) => p.kind === "module_past_region");
      pastEnd = pastEnd || past;
      const faults = own.filter((p) => p.kind !== "module_past_region");
      const lines = [
        `${m.item}: ${m.stored_name}`,
        `Packed: ${FIGURES.bytes(m.length)} (${FIGURES.packed(m.length)}) at ${FIGURES.offset(m.offset)}`,
        `Original: ${FIGURES.bytes(m.original_size)} (${FIGURES.original(m.original_size)})`,
        `Load address ${m.load_address}, method ${m.method}`,
        ...(past ? [`Runs past the region's end at ${FIGURES.offset(region.end)}`] : []),
        ...own.map(problemText),
      ];
      const cls = ["module"];
      if (past) cls.push("past-end");
      if (faults.length) cls.push("faulty");
      const el = block(bar, region, m.offset, Math.min(region.end, m.offset + m.length), cls.join(" "),
        (faults.length || past ? "! " : "") + m.item, lines);
      el.style.setProperty("--hue", String(hue(m.item)));
      el.dataset.moduleIndex = String(index);
      el.addEventListener("click", () => onPick(index));
      el.addEventListener("keydown", (e) => { if (e.key === "Enter") onPick(index); });
    }

    const chainEnd = region.start + region.used;
    const ending = problems.find((p) => CHAIN_ENDS[p.kind] && p.module === null);
    if (ending) {
      block(bar, region, ending.offset, region.end, "bad", CHAIN_ENDS[ending.kind],
        [`${CHAIN_ENDS[ending.kind]} from ${FIGURES.offset(ending.offset)}`, ending.text]);
    } else if (!pastEnd && chainEnd < region.end) {
      block(bar, region, chainEnd, region.end, "free", `free ${FIGURES.k(region.free)}K`,
        [`Free: ${FIGURES.bytes(region.free)} (${FIGURES.packed(region.free)})`, `From ${FIGURES.offset(chainEnd)} to ${FIGURES.offset(region.end)}`]);
    }
    container.append(box);
  }
}

// A steady colour per item name.
function hue(name) {
  let h = 0;
  for (const c of name) h = (h * 31 + c.charCodeAt(0)) % 360;
  return (h * 7) % 360;
}
