// The run driver.  Start checks run before the image is touched; the image file is
// written once, at the normal end, and every earlier end of the process leaves it as
// it was.  target_group only ever goes from 0 to 1.
#include "driver/run.hpp"

#include <algorithm>
#include <cstdio>
#include <new>

#include "driver/add_path.hpp"
#include "driver/ascii_case.hpp"
#include "driver/file_names.hpp"
#include "driver/items.hpp"
#include "image/common.hpp"
#include "image/format/allocation.hpp"
#include "image/format/exit_codes.hpp"
#include "image/format/fatal.hpp"
#include "image/format/file_io.hpp"
#include "image/format/platform.hpp"
#include "image/pack.hpp"
#include "image/window.hpp"
#include "report/listing.hpp"

RunState run;

void reset_run_state() { run = RunState{}; }

namespace {

bool is_option(const char* argument) { return find_option(argument) >= 0; }

[[noreturn]] void bad_usage() {
  std::printf("Bad usage.\n");
  end_run(EXIT_USAGE);
}

[[noreturn]] void missing_operand() {
  std::printf("Please give the filename to be compressed.\n");
  end_run(EXIT_NO_OPERAND);
}

void check_start(int argc, char** argv) {
  if (argc < 3) print_usage();
  const int row = find_option(argv[2]);
  if (row < 0) print_usage();
  if (argc == 3 && item_table[row].kind != KIND_ACPITBL && item_table[row].kind != KIND_D) print_usage();
}

void load(const std::string& typed_name) {
  try {
    if (allocation_refused(COPY_BUFFER_SIZE)) throw std::bad_alloc();
    run.copy_buffer.reset(new std::uint8_t[COPY_BUFFER_SIZE]);  // left unzeroed: every copy fills it
  } catch (const std::bad_alloc&) {
    std::printf("Memory is not enough.\n");
    end_run(EXIT_NO_MEMORY);
  }
  if (load_image(resolve_input_name(typed_name)) != 0) {
    std::printf("%s Error.\n", typed_name.c_str());
    end_run(EXIT_BAD_IMAGE);
  }
  image.window.shown_name = typed_name;
  run.logo_palette_flag = image.window.base[LOGO_PALETTE_OFFSET] & 1;
  if (image.boot_only_map) image.target_group = 1;
}

// `address`: the row's load text, or the address typed after /OTHER as typed.
void report_outcome(int result, const std::string& address) {
  const char* format = result == 0 ? "%s Type %s ROM is %sed.\n" : "%s Type %s ROM can't %sed.\n";
  std::printf(format, item_table[run.current_row].name, address.c_str(), run.operand_text.c_str());
}

// The load text a typed /OTHER address is packed under: one without a colon stands for
// segment:0, so that the module's header holds the segment the address names.
std::string load_text_of(const std::string& typed) {
  return typed.find(':') == std::string::npos ? typed + ":0" : typed;
}

}  // namespace

void run_optmix(int argc, char** argv) {
  // A file-size limit then makes a write fail with an error the tool reports, instead of
  // killing the process half way through a working file; the arguments are UTF-8.
  platform::prepare_process(argc, argv);
  check_start(argc, argv);
  run.image_name = argv[1];
  // One run at a time works with this directory's working files and with this image.
  lock_working_directory();
  load(run.image_name);

  int& p = run.walk_position;
  p = 2;
  for (;;) {
    // A trailing /BOOT leaves no option for the next pair.
    if (p >= argc) bad_usage();
    run.current_row = find_option(argv[p]);
    if (run.current_row < 0) bad_usage();
    const ItemEntry& item = item_table[run.current_row];

    run.has_operand = p + 1 < argc && !is_option(argv[p + 1]);
    if (!run.has_operand && item.kind != KIND_ACPITBL && item.kind != KIND_D && item.kind != KIND_BOOT)
      missing_operand();

    if (item.kind == KIND_BOOT) {
      image.target_group = 1;
      p += 1;
      continue;
    }

    std::string address;  // as the messages show it
    if (item.kind == KIND_OTHER) {
      address = argv[p + 1];
      // An address of more than one colon names no single segment:offset.
      const bool one_address = std::count(address.begin(), address.end(), ':') <= 1;
      run.type_id = one_address ? parse_load_segment(address) : 0;
      if (run.type_id == 0) {
        std::printf("Input parameter %s error.", argv[p + 1]);
        end_run(EXIT_USAGE);
      }
      pack_state.load_text = load_text_of(address);
      p += 1;
      if (p + 1 >= argc) missing_operand();
    } else {
      address = item.load_text;
      pack_state.load_text = address;
      run.type_id = static_cast<std::uint16_t>(item.type_id);
    }

    if (run.has_operand) run.operand_text = ascii_lower(argv[p + 1]);

    if (run.has_operand && run.operand_text == "release") {
      report_outcome(release_module(run.type_id), address);
    } else if (run.has_operand && run.operand_text == "extract") {
      // The output name is the next argument unless it is an option: "/tmp/out.bin" is a
      // name, "/D" begins the next pair.
      run.extract_name = DEFAULT_EXTRACT_NAME;
      if (p + 2 < argc && !is_option(argv[p + 2])) {
        run.extract_name = argv[p + 2];
        p += 1;
      }
      report_outcome(extract_module(run.type_id, run.extract_name), address);
    } else if (item.kind == KIND_D) {
      list_combined_modules();
    } else {
      const std::string operand = run.has_operand ? std::string(argv[p + 1]) : std::string();
      add_input(run.current_row, run.type_id, run.has_operand ? &operand : nullptr);
    }

    forget_work_files();  // the pair ended well: what it left stays
    p += run.has_operand ? 2 : 1;
    if (p >= argc) {
      write_back_image();
      run.copy_buffer.reset();
      end_run(EXIT_NORMAL);
    }
    pack_state.packed_file_name = DEFAULT_PACKED_NAME;
  }
}
