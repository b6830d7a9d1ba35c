// The page: opening an image (picker or drop), the layout, the module and microcode
// tables, the check, extract and release per module, the add form, undo and redo, and
// the download of the edited image.  All the work on bytes is the core's, through the
// bindings (bindings.cpp); this file moves bytes in and out and draws what they say.
// Every action logs the command it stands for and the command line's messages
// (messages.js).

"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const KIND_OTHER = 0, KIND_ACPITBL = 3, KIND_BOOT = 16, KIND_D = 20;
  const UNDO_DEPTH = 50;  // as the bindings keep
  const state = {
    core: null,
    items: [],
    name: "",           // the image's file name
    layout: null,       // the core's layout document of the image as it is now
    history: [],        // what each undo step undoes
    future: [],         // what each redo step redoes
    dead: false,
  };
  const body = document.body;

  // ---- The core ----------------------------------------------------------------------

  function call(fn) {
    if (state.dead) throw new Error("stopped");
    try {
      return fn(state.core);
    } catch (e) {
      state.dead = true;
      log(MESSAGES.failed(String(e && e.message ? e.message : e)));
      for (const el of document.querySelectorAll("button, input, select")) el.disabled = true;
      throw e;
    }
  }
  function withBytes(core, bytes, fn) {
    const ptr = core._malloc(Math.max(1, bytes.length));
    core.HEAPU8.set(bytes, ptr);
    try { return fn(ptr, bytes.length); } finally { core._free(ptr); }
  }
  function withText(core, text, fn) {
    const size = core.lengthBytesUTF8(text) + 1;
    const ptr = core._malloc(size);
    core.stringToUTF8(text, ptr, size);
    try { return fn(ptr); } finally { core._free(ptr); }
  }
  const jsonAt = (core, ptr) => JSON.parse(core.UTF8ToString(ptr));
  const bytesAt = (core, ptr, size) => core.HEAPU8.slice(ptr, ptr + size);

  // ---- The log and the files -----------------------------------------------------------

  const messages = $("messages");
  function log(lines) {
    for (const line of lines) {
      const li = document.createElement("li");
      li.dataset.stream = line.stream;
      li.textContent = line.text;
      messages.append(li);
    }
    messages.scrollTop = messages.scrollHeight;
  }

  // A word of a command line as a shell takes it.
  const word = (text) => (/^[\w.:\/+-]+$/.test(text) ? text : `'${text.replace(/'/g, "'\\''")}'`);
  const command = (...words) => log([MESSAGES.command(["optmix", ...words].map(word).join(" "))]);

  function save(bytes, name) {
    const url = URL.createObjectURL(new Blob([bytes], { type: "application/octet-stream" }));
    const a = document.createElement("a");
    a.href = url;
    a.download = name;
    a.hidden = true;
    body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  async function read(file) {
    try {
      return new Uint8Array(await file.arrayBuffer());
    } catch {
      log(MESSAGES.unreadable(file.name));
      return null;
    }
  }

  // ---- Items -------------------------------------------------------------------------

  // The command line's naming of a module: its item row, or /other with its load address.
  function itemOf(module) {
    const row = state.items.findIndex((item) => item.type_id === module.type_id);
    if (row >= 0 && ![KIND_OTHER, KIND_BOOT, KIND_D].includes(state.items[row].kind)) {
      const item = state.items[row];
      return { name: item.name, words: [`/${item.name.toLowerCase()}`], address: item.load };
    }
    const [segment, offset] = module.load_address.split(":").map((h) => parseInt(h, 16).toString(16).toUpperCase());
    const address = `${segment}:${offset}`;
    return { name: state.items[0].name, words: ["/other", address], address };
  }

  const groupOf = (module) => state.layout.regions.find((r) => r.name === module.region).group;
  const groupNumber = (group) => (group === "boot" ? 1 : 0);
  // The /BOOT a command needs to reach `group`.
  const bootWords = (group) => (group === "boot" && state.core._om_default_group() === 0 ? ["/BOOT"] : []);

  // ---- Drawing -----------------------------------------------------------------------

  function render() {
    const core = state.core;
    state.layout = call(() => withText(core, state.name, (name) => jsonAt(core, core._om_layout(name))));
    const layout = state.layout;
    for (const id of ["summary", "layout-section", "modules-section", "check-section"]) $(id).hidden = false;
    $("image-title").textContent = state.name;
    const problems = layout.problems.length;
    $("image-facts").textContent = `${FIGURES.bytes(layout.image.size)} · ${layout.regions.length} regions · ` +
      `${layout.modules.length} modules · ${problems ? `${problems} problem${problems === 1 ? "" : "s"}` : "no problems"} · ` +
      `SHA-256 ${layout.image.sha256.slice(0, 16)}…`;
    drawMap($("map"), layout, $("figures"), pick);
    drawModules(layout);
    drawMicrocode(layout);
    drawProblems(layout);
    $("undo").disabled = state.history.length === 0;
    $("redo").disabled = state.future.length === 0;
    $("undo").textContent = state.history.length ? `Undo ${state.history.at(-1)}` : "Undo";
    $("redo").textContent = state.future.length ? `Redo ${state.future.at(-1)}` : "Redo";
    $("download-image").disabled = false;
    $("add-button").disabled = false;
    updateCommand();
    body.dataset.state = "loaded";
    body.dataset.renders = String(Number(body.dataset.renders || 0) + 1);
  }

  function cell(row, text, cls) {
    const td = document.createElement("td");
    td.textContent = text;
    if (cls) td.className = cls;
    row.append(td);
    return td;
  }

  function drawModules(layout) {
    const table = $("module-table");
    for (const old of table.querySelectorAll("tbody")) old.remove();
    for (const region of layout.regions) {
      const tbody = document.createElement("tbody");
      const head = document.createElement("tr");
      head.className = "region-row";
      const th = document.createElement("th");
      th.colSpan = 7;
      th.scope = "rowgroup";
      th.textContent = region.name + (region.damaged ? " (damaged)" : "");
      head.append(th);
      tbody.append(head);
      const modules = layout.modules.map((m, index) => ({ m, index })).filter(({ m }) => m.region === region.name);
      if (modules.length === 0) {
        const tr = document.createElement("tr");
        tr.className = "empty-row";
        const td = cell(tr, "No modules", "empty");
        td.colSpan = 7;
        tbody.append(tr);
      }
      for (const { m, index } of modules) {
        const tr = document.createElement("tr");
        tr.dataset.module = String(index);
        tr.dataset.item = m.item;
        tr.dataset.originalSize = String(m.original_size);
        tr.dataset.packedSize = String(m.length);
        tr.dataset.storedName = m.stored_name;
        if (m.problems.length) tr.classList.add("faulty");
        cell(tr, String(m.position), "num");
        cell(tr, (m.problems.length ? "! " : "") + m.item, "item");
        cell(tr, FIGURES.original(m.original_size), "figure");
        cell(tr, FIGURES.packed(m.length), "figure");
        cell(tr, m.stored_name, "name");
        cell(tr, m.load_address, "figure");
        const actions = cell(tr, "", "actions");
        const item = itemOf(m);
        const group = groupOf(m);
        const target = call((core) => core._om_extract_target(m.type_id, groupNumber(group)));
        const extract = button("Extract", "extract", `Extract ${m.item} (${m.stored_name})`, () => extractModule(m));
        if (target >= 0 && target !== m.offset) {
          extract.disabled = true;
          extract.title = `The command line extracts the first ${item.name} module of the ${group} regions only`;
        }
        const release = button("Release", "release", `Release ${m.item} (${m.stored_name})`, () => releaseModule(m));
        release.title = `Removes the first ${item.name} module from each ${group} region, as the command line does`;
        actions.append(extract, release);
        tbody.append(tr);
      }
      table.append(tbody);
    }
  }

  function button(text, action, label, onClick) {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = text;
    b.dataset.action = action;
    b.setAttribute("aria-label", label);
    b.addEventListener("click", onClick);
    return b;
  }

  function drawMicrocode(layout) {
    const tbody = $("microcode-table").querySelector("tbody");
    tbody.replaceChildren();
    for (const u of layout.microcode) {
      const tr = document.createElement("tr");
      cell(tr, u.region);
      cell(tr, String(u.module), "num");
      cell(tr, FIGURES.hex(u.flags, 2), "figure");
      cell(tr, FIGURES.hex(u.revision, 2), "figure");
      cell(tr, FIGURES.hex(u.signature, 4), "figure");
      tbody.append(tr);
    }
    $("microcode-section").hidden = layout.microcode.length === 0;
  }

  function drawProblems(layout) {
    const list = $("problems");
    list.replaceChildren();
    for (const p of layout.problems) {
      const li = document.createElement("li");
      li.dataset.kind = p.kind;
      li.textContent = p.text;
      list.append(li);
    }
    const n = layout.problems.length;
    $("check-summary").textContent = n === 0 ? "No problems found: every region and module checks out."
      : `${n} problem${n === 1 ? "" : "s"} found. Damaged regions are never changed.`;
    $("check-section").classList.toggle("bad", n > 0);
  }

  // A block of the map picked: its row in the table.
  function pick(index) {
    const row = document.querySelector(`#module-table tr[data-module="${index}"]`);
    if (!row) return;
    row.scrollIntoView({ block: "nearest" });
    row.classList.remove("flash");
    void row.offsetWidth;
    row.classList.add("flash");
    const first = row.querySelector("button:not(:disabled)");
    if (first) first.focus({ preventScroll: true });
  }

  // Keeps the keyboard's place across a redraw: the same button of the same row, or of
  // the row that took its place, or the table's heading.
  function keepFocus(change) {
    const active = document.activeElement;
    const row = active && active.closest ? active.closest("tr[data-module]") : null;
    const action = active && active.dataset ? active.dataset.action : undefined;
    change();
    if (!row || !action) return;
    const rows = document.querySelectorAll("#module-table tr[data-module]");
    const next = rows[Math.min(Number(row.dataset.module), rows.length - 1)];
    const target = next && (next.querySelector(`button[data-action="${action}"]:not(:disabled)`) || next.querySelector("button:not(:disabled)"));
    if (target) target.focus();
    else $("modules-heading").focus();
  }

  // After an action: undo keeps a step when the image's bytes changed (the bindings
  // counted a change since `before`).
  const changeCount = () => call((core) => core._om_change_count());
  function changed(before, what) {
    if (changeCount() !== before) {
      state.history.push(what);
      if (state.history.length > UNDO_DEPTH) state.history.shift();
      state.future = [];
    }
    keepFocus(render);
  }

  // ---- Actions -----------------------------------------------------------------------

  async function open(file) {
    if (!state.core || state.dead) return;
    const started = performance.now();
    const bytes = await read(file);
    if (!bytes) return;
    const core = state.core;
    const status = call(() => withBytes(core, bytes, (ptr, size) => core._om_open(ptr, size)));
    log(MESSAGES.open(file.name, status, bytes.length));
    if (status !== 0) return;
    state.name = file.name;
    state.history = [];
    state.future = [];
    render();
    void body.offsetHeight;  // the layout of the drawing, in the time measured
    body.dataset.openMs = (performance.now() - started).toFixed(1);
  }

  function releaseModule(m) {
    const item = itemOf(m);
    const group = groupOf(m);
    const before = changeCount();
    command(state.name, ...bootWords(group), ...item.words, "release");
    const released = call((core) => core._om_release(m.type_id, groupNumber(group)));
    log(MESSAGES.release(item.name, item.address, released === 1));
    changed(before, `release ${m.item}`);
  }

  function extractModule(m) {
    const item = itemOf(m);
    const group = groupOf(m);
    const core = state.core;
    const result = call(() => jsonAt(core, core._om_extract(m.type_id, groupNumber(group))));
    const found = state.layout.modules.find((x) => x.offset === result.offset) || m;
    const name = found.stored_name || "extract.bin";
    command(state.name, ...bootWords(group), ...item.words, "extract", name);
    log(MESSAGES.extract(item.name, item.address, result, found.stored_name));
    if (!MESSAGES.extracted(result)) return;
    const bytes = bytesAt(core, core._om_out_data(), core._om_out_size());
    save(bytes, name);
    log(MESSAGES.downloaded(name, bytes.length));
  }

  const selectedItem = () => state.items.findIndex((item) => item.name.toLowerCase() === $("add-item").value);
  const merging = () => state.items[selectedItem()].kind === KIND_ACPITBL && $("add-acpi-merge").checked;

  async function add(event) {
    event.preventDefault();
    if (!state.layout || state.dead) return;
    const row = selectedItem();
    const item = state.items[row];
    const boot = $("add-boot").checked;
    const before = changeCount();
    const core = state.core;
    const bootWord = boot ? ["/BOOT"] : [];
    if (merging()) {
      const exe = $("add-acpi-executable").files[0];
      const table = $("add-acpi-table").files[0];
      if (!exe || !table) return log(MESSAGES.pickAcpi());
      const [exeBytes, tableBytes] = [await read(exe), await read(table)];
      if (!exeBytes || !tableBytes) return;
      command(state.name, ...bootWord, "/acpitbl");
      const result = call(() => withBytes(core, exeBytes, (e, en) =>
        withBytes(core, tableBytes, (t, tn) => jsonAt(core, core._om_merge_acpi(boot ? 1 : 0, e, en, t, tn)))));
      log(MESSAGES.merge(state.name, result));
      return changed(before, "add ACPITBL.BIN");
    }
    const file = $("add-file").files[0];
    if (!file) return log(MESSAGES.pickFile());
    const bytes = await read(file);
    if (!bytes) return;
    const address = $("add-address").value;
    const option = item.kind === KIND_OTHER ? ["/other", address] : [`/${item.name.toLowerCase()}`];
    command(state.name, ...bootWord, ...option, file.name);
    const result = call(() => withBytes(core, bytes, (ptr, size) => withText(core, address, (a) =>
      withText(core, file.name, (n) => jsonAt(core, core._om_add(row, a, boot ? 1 : 0, ptr, size, n))))));
    log(MESSAGES.add(file.name, item.name, address, result));
    changed(before, `add ${file.name}`);
  }

  function undo() {
    if (!state.layout || !state.history.length || !call((core) => core._om_undo())) return;
    const what = state.history.pop();
    state.future.push(what);
    log(MESSAGES.undone(what));
    keepFocus(render);
  }

  function redo() {
    if (!state.layout || !state.future.length || !call((core) => core._om_redo())) return;
    const what = state.future.pop();
    state.history.push(what);
    log(MESSAGES.redone(what));
    keepFocus(render);
  }

  function downloadImage() {
    if (!state.layout) return;
    const core = state.core;
    const bytes = call(() => bytesAt(core, core._om_file_data(), core._om_file_size()));
    save(bytes, state.name);
    log(MESSAGES.saved(state.name, bytes.length));
  }

  // ---- The add form --------------------------------------------------------------------

  function fillItems() {
    const select = $("add-item");
    for (const item of state.items) {
      if (item.kind === KIND_BOOT || item.kind === KIND_D) continue;
      const option = document.createElement("option");
      option.value = item.name.toLowerCase();
      option.textContent = item.kind === KIND_OTHER ? "OTHER (typed address)" : `${item.name} (${item.load})`;
      select.append(option);
    }
    select.value = "vga";
  }

  function updateForm() {
    const item = state.items[selectedItem()];
    $("address-field").hidden = item.kind !== KIND_OTHER;
    $("acpi-choice").hidden = item.kind !== KIND_ACPITBL;
    $("file-field").hidden = merging();
    $("acpi-fields").hidden = !merging();
    updateCommand();
  }

  // The command the form stands for.
  function updateCommand() {
    const item = state.items[selectedItem()];
    if (!item) return;
    const words = ["optmix", state.name || "IMAGE"];
    if ($("add-boot").checked) words.push("/BOOT");
    if (merging()) {
      words.push("/acpitbl");
    } else {
      if (item.kind === KIND_OTHER) words.push("/other", $("add-address").value || "SSSS:O");
      else words.push(`/${item.name.toLowerCase()}`);
      const file = $("add-file").files[0];
      words.push(file ? file.name : "FILE");
    }
    $("add-command").textContent = words.map(word).join(" ");
  }

  // ---- Wiring ------------------------------------------------------------------------

  function wire() {
    // The picker is emptied once it gave its file, so that picking the same file again
    // opens it again (the image as it is on disk, after changes made here).
    $("image-file").addEventListener("change", (e) => {
      const file = e.target.files[0];
      e.target.value = "";
      if (file) open(file);
    });
    $("undo").addEventListener("click", undo);
    $("redo").addEventListener("click", redo);
    $("download-image").addEventListener("click", downloadImage);
    $("add-form").addEventListener("submit", add);
    for (const id of ["add-item", "add-acpi-merge", "add-acpi-file", "add-boot", "add-file", "add-address"]) {
      $(id).addEventListener("change", updateForm);
      $(id).addEventListener("input", updateForm);
    }

    document.addEventListener("keydown", (e) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
      if (e.target instanceof HTMLInputElement && e.target.type === "text") return;
      const key = e.key.toLowerCase();
      if (key === "z" && !e.shiftKey) { e.preventDefault(); undo(); }
      else if (key === "y" || (key === "z" && e.shiftKey)) { e.preventDefault(); redo(); }
    });

    // Dropping an image anywhere but on a file field of the form opens it.
    const overlay = $("drop-overlay");
    const carriesFiles = (e) => e.dataTransfer && Array.from(e.dataTransfer.types || []).includes("Files");
    const onFileField = (e) => e.target instanceof HTMLInputElement && e.target.type === "file" && e.target.id !== "image-file";
    let depth = 0;
    document.addEventListener("dragenter", (e) => {
      if (!carriesFiles(e)) return;
      depth += 1;
      overlay.hidden = onFileField(e);
    });
    document.addEventListener("dragleave", (e) => {
      if (!carriesFiles(e)) return;
      depth = Math.max(0, depth - 1);
      if (depth === 0) overlay.hidden = true;
    });
    document.addEventListener("dragover", (e) => {
      if (!carriesFiles(e) || onFileField(e)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = "copy";
    });
    document.addEventListener("drop", (e) => {
      depth = 0;
      overlay.hidden = true;
      if (onFileField(e) || !e.dataTransfer) return;
      e.preventDefault();
      const file = e.dataTransfer.files[0];
      if (file) open(file);
    });
  }

  wire();
  createOptmixCore().then((core) => {
    state.core = core;
    state.items = jsonAt(core, core._om_items());
    fillItems();
    updateForm();
    body.dataset.state = "ready";
    log(MESSAGES.ready());
  }, (e) => {
    state.dead = true;
    body.dataset.state = "failed";
    log(MESSAGES.noCore(String(e && e.message ? e.message : e)));
  });
})();
