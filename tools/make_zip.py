#!/usr/bin/env python3
# Writes a zip of a folder with fixed file times (SOURCE_DATE_EPOCH), names in sorted
# order and fixed attributes, so that the same files always give the same bytes.
#   make_zip.py ZIP ROOT FOLDER     (FOLDER is zipped as it lies under ROOT)
import os
import sys
import time
import zipfile

zip_name, root, folder = sys.argv[1:4]
epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
stamp = time.gmtime(max(epoch, 315532800))[:6]  # a zip cannot hold a time before 1980
names = []
for here, dirs, files in os.walk(os.path.join(root, folder)):
    dirs.sort()
    names += [os.path.join(here, f) for f in sorted(files)]
with zipfile.ZipFile(zip_name, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for path in names:
        info = zipfile.ZipInfo(os.path.relpath(path, root).replace(os.sep, "/"), stamp)
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = (0o755 if path.endswith(".exe") else 0o644) << 16
        info.create_system = 3
        with open(path, "rb") as f:
            z.writestr(info, f.read(), compresslevel=9)
