#!/usr/bin/python3
# Validates layout documents against doc/optmix-layout.schema.json (JSON Schema 2020-12).
# Usage: tools/validate_layout.py DOCUMENT...   (exit 0: all valid; 1: the first error)
import json
import pathlib
import sys

from jsonschema import Draft202012Validator

schema = json.loads((pathlib.Path(__file__).resolve().parent.parent / "doc" / "optmix-layout.schema.json").read_text())
Draft202012Validator.check_schema(schema)
validator = Draft202012Validator(schema)
for name in sys.argv[1:]:
    with open(name, "rb") as f:
        document = json.loads(f.read().decode("utf-8"))
    errors = sorted(validator.iter_errors(document), key=lambda e: list(e.path))
    if errors:
        e = errors[0]
        print(f"{name}: {'/'.join(map(str, e.path))}: {e.message}", file=sys.stderr)
        sys.exit(1)
