"""Checks a JSON file against a JSON Schema (draft 7): python3 schema_check.py SCHEMA FILE.
Prints each error and exits 1 when there is one."""
import json
import sys

import jsonschema

with open(sys.argv[1], encoding="utf-8") as schema_file, open(sys.argv[2], encoding="utf-8") as checked:
    schema, document = json.load(schema_file), json.load(checked)
errors = list(jsonschema.Draft7Validator(schema).iter_errors(document))
for error in errors:
    print(f"{list(error.absolute_path)}: {error.message}")
sys.exit(1 if errors else 0)
