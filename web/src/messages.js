// Every text the page writes into its message log, in one place.
//
// The command line's messages (stream "out": its standard output; "err": its standard
// error) are the exact texts `optmix` prints for the same action and outcome
// (cli/run.cpp and cli/add.cpp), spelling included: a browser test runs the real binary
// next to the page and compares them line by line.  The page's own notes (stream "page")
// and the command each action stands for (stream "command") are the page's.
//
// Each function takes the result an action of the bindings returned (bindings.cpp) and
// gives the lines in the order the command line prints them.

"use strict";

const MESSAGES = (() => {
  const out = (text) => ({ stream: "out", text });
  const err = (text) => ({ stream: "err", text });
  const page = (text) => ({ stream: "page", text });

  // "%u.%u%%": packed / original in tenths of a percent.
  const ratio = (permille) => `${Math.floor(permille / 10)}.${permille % 10}%`;

  // The lines of packing and inserting (Run::pack_and_insert): "Adding NAME " and the
  // ratio on one line, the merge's announcement, a "BIOS Invalid " for every region
  // that refused as damaged, and the outcome.
  function packed(shownName, result, mergeInto) {
    if (result.status === "out_of_memory") return [out(`Adding ${shownName} Out of memory.`)];
    const lines = [out(`Adding ${shownName}  ${ratio(result.permille)}`)];
    if (mergeInto !== undefined) lines.push(out(`Combine ACPITBL.BIN file to ${mergeInto}...`));
    for (let i = 0; i < result.invalid; ++i) lines.push(out("BIOS Invalid "));
    if (!result.inserted) lines.push(out("No enough space for adding ROM."));
    return lines;
  }

  return {
    // Loading the image (Run::load).
    open(imageName, status, size) {
      if (status === 0) return [page(`Opened ${imageName}: ${size.toLocaleString("en")} bytes.`)];
      const lines = [];
      if (status === 2) {
        lines.push(out("The Area Map is unknown."));
        lines.push(out("Either not VELK's BIOS or incorrect BIOS kernal."));
      }
      lines.push(out(`${imageName} Error.`));
      return lines;
    },

    // `/ITEM FILE` (Run::add, Run::parse_pair for /other): `item` the item table's name,
    // `address` the load address as typed.
    add(fileName, itemName, address, result) {
      switch (result.status) {
        case "bad_address": return [out(`Input parameter ${address} error.`)];
        case "compressed": return [out(`File ${fileName} is compressed.`)];
        case "name_too_long": return [out(`Name too long: ${fileName}`)];
        case "bad_fullscreen_logo":
          return [
            out(`Error : ${fileName} is not valid BMP with 256 Colors in 640x480 Size !`),
            out(`Not found ${itemName} file !!!`),
          ];
        case "bitmap_too_large": return [out("BMP size exceed, max size is 640x480")];
        default: return packed(fileName, result);
      }
    },

    // `/ACPITBL` without an operand (Run::merge_acpi_table).
    merge(imageName, result) {
      if (result.status === "empty_executable") return [out("Not found ACPITBL file !!!")];
      return packed("ACPITBL.BIN", result, imageName);
    },

    // `/ITEM release` (Run::carry_out): the operand word and "ed", as it always was.
    release(itemName, address, released) {
      return [out(released ? `${itemName} Type ${address} ROM is releaseed.` : `${itemName} Type ${address} ROM can't releaseed.`)];
    },

    // `/ITEM extract NAME` (Run::extract and report_unpack).  `storedName` is the stored
    // name of the module unpacked, for the CRC message.
    extract(itemName, address, result, storedName) {
      const done = out(`${itemName} Type ${address} ROM is extracted.`);
      switch (result.status) {
        case "not_found": return [out(`${itemName} Type ${address} ROM can't extracted.`)];
        case "sum_error": return [out("Header sum error")];
        case "short_stored": return [out("Can't read")];
        case "bad_table": return [out("Bad table")];
        case "unknown_method": return [err(`Unknown method: ${result.method_digit}`), done];
        case "unpacked": return result.crc_ok ? [done] : [err(`CRC error in ${storedName}`), done];
        default: return [done];
      }
    },

    // True when the command line would have written the extraction's output.
    extracted(result) {
      return !["not_found", "sum_error", "short_stored", "bad_table"].includes(result.status);
    },

    // The page's own notes.
    command: (text) => ({ stream: "command", text: `$ ${text}` }),
    downloaded: (name, size) => [page(`Downloaded ${name}: ${size.toLocaleString("en")} bytes.`)],
    saved: (name, size) => [page(`Saved ${name}: ${size.toLocaleString("en")} bytes.`)],
    undone: (what) => [page(`Undone: ${what}.`)],
    redone: (what) => [page(`Redone: ${what}.`)],
    unchanged: () => [page("The image is unchanged.")],
    pickFile: () => [page("Choose a file to add first.")],
    pickAcpi: () => [page("Choose ACPITBL.EXE and DSDT.AML first.")],
    unreadable: (name) => [page(`${name} could not be read.`)],
    noCore: (why) => [page(`The page could not start its engine: ${why}`)],
    failed: (why) => [page(`The engine stopped: ${why}. Reload the page to go on.`)],
    ready: () => [page("Ready. Open an image to begin; nothing you open leaves this computer.")],
  };
})();
